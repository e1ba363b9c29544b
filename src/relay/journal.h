#pragma once

#include "journalformat.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

namespace mivo::relay
{

/// Where the journal of one operator's session lives: a file of its own in the program's
/// private data folder, named after the account (hashed) and the session.
struct JournalPlace {
    QString directory;
    QString account; ///< the operator's user id
    qint64 session = 0;

    bool isSet() const { return !directory.isEmpty() && !account.isEmpty(); }
    QString filePath() const;
};

/// The record of which of a session's records a timing application has had, kept on disk so
/// that a later run (after a crash, a power cut, the window closed by mistake) can send exactly
/// what no client has had (its lines are described in journalformat.h): a header naming the
/// account and the session, then one entry per record had, and the answers that decide which
/// records are passed: "No Only New" (when, and its cut-off once known) and a
/// "Yes" that ends it. Entries are appended as records are had; the relay writes them to the
/// file with every batch (flush()), and what is left pending is written within
/// `flushInterval`. The file is synced to disk at most every `syncInterval`; answers are synced
/// at once, and so are recalls, with the flush that writes them: an entry that undoes others
/// must never be lost while what it undoes is on the disk. A torn last entry (the program
/// stopped mid-write) is ignored; anything else that does not check out makes the whole
/// journal unusable, and so does a journal that is a link or belongs to another user.
class RelayJournal : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds flushInterval{100};
    static constexpr std::chrono::milliseconds syncInterval{1000};

    /// How claim() went: the journal is this copy's, another running copy has it, or nobody
    /// can have it here (failure() says why).
    enum class Claim { Taken, HeldByAnotherCopy, Impossible };

    explicit RelayJournal(QObject* parent = nullptr);
    ~RelayJournal() override;

    /// The journal at `place`, or none when there is none, or it is damaged, or it names
    /// another account or session.
    static std::optional<JournalContents> read(const JournalPlace& place);
    /// Drops the journal at `place`, if any; only while it is claimed (see claim()), or where
    /// no copy can claim it (Claim::Impossible). False when one is there still.
    static bool remove(const JournalPlace& place);

    /// Starts writing at `place`: a new, empty journal replacing any there (`fresh`), or after
    /// the last whole entry of the one there, which read() accepted with `validBytes`. False,
    /// with the reason logged and in failure(), when the file cannot be written.
    bool open(const JournalPlace& place, bool fresh, qint64 validBytes = 0);
    /// Takes the journal at `place` for this copy of the program, until close(). open() claims
    /// it too.
    Claim claim(const JournalPlace& place);
    bool isOpen() const { return m_file.isOpen(); }
    /// Why the journal is not kept: the last claim or open that failed, or the write it
    /// stopped at; in the system's words where it gave some.
    QString failure() const { return m_failure; }
    /// Writes out what is pending, syncs it and stops; the journal is no longer claimed.
    void close();

    /// A record as the journal tells it from others.
    static QByteArray recordKey(const QByteArray& id, qint64 createTime);
    /// Notes that a record is had: its line was read by a timing application (`lineRead`), or
    /// it was passed without one.
    void append(const QByteArray& id, qint64 createTime, bool lineRead);
    /// Notes that a record is no longer had: a web client, taken for a timing application,
    /// read it.
    void appendRecalled(const QByteArray& id, qint64 createTime);
    /// Notes "No Only New", answered at the wall time `answeredAt` (microseconds since the epoch).
    void appendOnlyNew(qint64 answeredAt);
    /// Notes the cut-off of the last "No Only New": the service's time it stands for.
    void appendCutOff(qint64 cutOff);
    /// Notes "Yes": the last "No Only New" holds no more for records had from here.
    void appendResendOld();
    /// Records appended since open().
    qsizetype appended() const { return m_appended; }
    /// Writes the pending entries to the file (and to the disk when `sync`, or when a recall is
    /// among them).
    void flush(bool sync = false);

signals:
    /// Writing failed (`reason`): the journal stops there and is closed; its claim holds until
    /// close().
    void stopped(const QString& reason);

private:
    void appendAnswer(const QByteArray& payload);
    void closeFile();
    void failed(const QString& what);

    QFile m_file;
    std::unique_ptr<QLockFile> m_lock; ///< one writer per journal, also across copies of the program
    QString m_lockPath;
    QByteArray m_pending;
    qsizetype m_appended = 0;
    bool m_unsynced = false;
    bool m_syncAtOnce = false; ///< a recall is pending or unsynced
    QString m_failure;
    QTimer m_flushTimer;
    QElapsedTimer m_sinceSync;
};

} // namespace mivo::relay
