#pragma once

#include <document.h>

#include <QByteArray>
#include <QList>
#include <QObject>

namespace mivo::relay
{

/// One record of the session as it was taken.
struct TimeRecord {
    cloud::Document document;
    /// Its protocol line, made from the record when asked for (a record is never changed once
    /// taken, so the line is always the same); empty when the record gives none.
    QByteArray line() const;
};

} // namespace mivo::relay

// Moves by its bytes alone: a session of a million records grows without moving each of them.
Q_DECLARE_TYPEINFO(mivo::relay::TimeRecord, Q_RELOCATABLE_TYPE);

namespace mivo::relay
{

/// The record's document id: the last segment of its name, unique within the session.
inline QByteArray documentId(const cloud::Document& document)
{
    return document.id().toByteArray();
}

/// The session's time records in the order they were taken: the initial load first, then the
/// live ones as they arrive. Records are only ever appended. The output box, the relay server
/// and the export all read them from here.
class SessionTimes : public QObject
{
    Q_OBJECT
public:
    explicit SessionTimes(QObject* parent = nullptr) : QObject(parent) {}

    const QList<TimeRecord>& records() const { return m_records; }
    qsizetype size() const { return m_records.size(); }
    const TimeRecord& at(qsizetype position) const { return m_records.at(position); }

    /// How many records gave a line.
    qsizetype lineCount() const { return m_lined.size(); }
    /// The `index`th line, counting from the oldest (0).
    QByteArray lineAt(qsizetype index) const { return m_records.at(m_lined.at(index)).line(); }
    /// The position in the records of the `index`th line's record.
    qsizetype positionOfLine(qsizetype index) const { return m_lined.at(index); }
    /// How many lines the records before `position` gave.
    qsizetype linesBefore(qsizetype position) const;

    /// Appends the records, noting which give a line; emits appended() once, and nothing for
    /// none.
    void append(cloud::DocumentList records);

signals:
    /// `count` records were appended, the first of them at position `first`.
    void appended(qsizetype first, qsizetype count);

private:
    QList<TimeRecord> m_records;
    /// Positions of the records that gave a line; 32 bits hold any session that fits in memory.
    QList<quint32> m_lined;
};

} // namespace mivo::relay
