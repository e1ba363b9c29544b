#pragma once

#include <document.h>

#include <QByteArray>
#include <QList>
#include <QObject>

namespace mivo::relay
{

/// One record of the session as it was taken, with its protocol line, made once when the record
/// was taken (empty when the record gives none).
struct TimeRecord {
    cloud::Document document;
    QByteArray line;
};

} // namespace mivo::relay

// Moves by its bytes alone: a session of a million records grows without moving each of them.
Q_DECLARE_TYPEINFO(mivo::relay::TimeRecord, Q_RELOCATABLE_TYPE);

namespace mivo::relay
{

/// The record's document id: the last segment of its name, unique within the session.
QByteArray documentId(const cloud::Document& document);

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
    /// The `index`th line made, counting from the oldest (0).
    const QByteArray& lineAt(qsizetype index) const { return m_records.at(m_lined.at(index)).line; }
    /// The position in the records of the `index`th line's record.
    qsizetype positionOfLine(qsizetype index) const { return m_lined.at(index); }
    /// How many lines the records before `position` gave.
    qsizetype linesBefore(qsizetype position) const;

    /// Makes each record's line and appends them; emits appended() once, and nothing for none.
    void append(cloud::DocumentList records);

signals:
    /// `count` records were appended, the first of them at position `first`.
    void appended(qsizetype first, qsizetype count);

private:
    QList<TimeRecord> m_records;
    QList<qsizetype> m_lined; ///< positions of the records that gave a line
};

} // namespace mivo::relay
