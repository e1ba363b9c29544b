#pragma once

#include <document.h>

#include <QObject>

namespace mivo::relay
{

/// The session's time records in the order they were taken: the initial load first, then the
/// live ones as they arrive. Records are only ever appended.
class SessionTimes : public QObject
{
    Q_OBJECT
public:
    explicit SessionTimes(QObject* parent = nullptr) : QObject(parent) {}

    const cloud::DocumentList& records() const { return m_records; }
    qsizetype size() const { return m_records.size(); }
    const cloud::Document& at(qsizetype position) const { return m_records.at(position); }

    /// Appends and emits appended() once; appending nothing emits nothing.
    void append(cloud::Document record);
    void append(cloud::DocumentList records);

signals:
    /// `count` records were appended, the first of them at position `first`.
    void appended(qsizetype first, qsizetype count);

private:
    cloud::DocumentList m_records;
};

} // namespace mivo::relay
