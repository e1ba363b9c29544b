#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace mivo::soak
{

/// What a written record gives: a line, or none (a device message, a time written as text).
enum class RecordKind { Line, Command, TextTime };

/// One record the timing service wrote and the database acknowledged.
struct WrittenRecord {
    QString id; ///< the document id, the last segment of its name
    RecordKind kind = RecordKind::Line;
    qint64 bib = 0;
    qint64 sqn = 0; ///< inSqn, different for every record of the run
    qint64 channel = 0;
    std::optional<qint64> time; ///< none for a time written as text
    qint64 writtenAt = 0;       ///< ms since the epoch, when the write was issued
    int epoch = 0;              ///< which run of the emulator holds it
};

/// The protocol line a record must give, written out here independently of the relay.
QByteArray expectedLine(const WrittenRecord& record);

/// A stretch of time (ms since the epoch) in which lines may be late through no fault of the
/// relay: the live feed reconnecting, no client connected, and the like.
struct Interval {
    qint64 from = 0;
    qint64 to = 0;
};

/// The outcome of a run.
struct Verdict {
    qsizetype expected = 0;    ///< acknowledged records that give a line
    qsizetype exactlyOnce = 0; ///< of those, received exactly once
    qsizetype noLine = 0;      ///< acknowledged records that give none
    qsizetype linesReceived = 0;
    QStringList lost, repeated, stray, outOfOrder;
    QStringList unacknowledged; ///< lines of writes that failed, yet reached the database
    qsizetype latencyCounted = 0;
    qsizetype latencyExcluded = 0;
    qint64 latencyMax = -1; ///< outside the outages, ms
    qint64 latencyMedian = -1;
    qint64 latencyP99 = -1;
    qint64 latencyMaxAll = -1; ///< every record
    bool passed() const
    {
        return lost.isEmpty() && repeated.isEmpty() && stray.isEmpty() && outOfOrder.isEmpty();
    }
};

/// The soak's books: every acknowledged record, the order in which the relay took them, every
/// line each client received, and the outages. Tells what was lost, repeated or stray.
class Ledger
{
public:
    void acknowledged(const WrittenRecord& record);
    /// A write that failed: it counts for nothing.
    void unacknowledged(qint64 sqn);
    /// The relay took the document `id` into the session at `position`.
    void taken(const QString& id, qsizetype position);
    /// `client` (numbered in the order they connected) received `line` at `at`.
    void received(int client, const QByteArray& line, qint64 at);
    void addOutage(Interval interval) { m_outages.append(interval); }

    qsizetype acknowledgedCount() const { return m_records.size(); }
    /// Acknowledged records the relay has not taken yet.
    qsizetype untakenCount() const { return m_untaken; }
    qsizetype takenCount() const { return m_positions.size(); }
    qsizetype linesReceived() const { return m_lines.size(); }
    /// A record of emulator run `epoch` that a client has had (its line received, or taken
    /// when it gives none) and that was not deleted; empty when there is none.
    QString pickRelayed(int epoch, quint32 random) const;
    void deleted(const QString& id) { m_gone.insert(id); }

    Verdict verdict() const;

private:
    struct Line {
        int client;
        QByteArray text;
        qint64 at;
    };
    static std::optional<qint64> sqnOf(const QByteArray& line);
    QString describe(const WrittenRecord& record) const;
    bool inOutage(qint64 from, qint64 to) const;

    QHash<qint64, WrittenRecord> m_records; ///< by sqn
    QHash<QString, qint64> m_sqnById;
    QHash<QString, QList<qsizetype>> m_positions; ///< where each document was taken
    QSet<qint64> m_failed;
    QSet<qint64> m_seen; ///< sqns with a line received
    QSet<QString> m_gone;
    qsizetype m_untaken = 0;
    QList<Line> m_lines;
    QList<Interval> m_outages;
};

} // namespace mivo::soak
