#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <optional>

namespace mivo::relay
{

/// A "No Only New" answer as the journal keeps it, in microseconds since the epoch.
struct JournalOnlyNew {
    qint64 answeredAt = 0;        ///< this computer's wall time of the answer
    std::optional<qint64> cutOff; ///< the service's time it stands for (OnlyNewCutOff), once known
    friend bool operator==(const JournalOnlyNew&, const JournalOnlyNew&) = default;
};

/// What a journal holds: the records had, each once, by JournalFormat::recordKey().
struct JournalContents {
    QSet<QByteArray> records;
    QSet<QByteArray> linesHad; ///< of them, those whose lines a timing application read
    /// The "No Only New" that holds for records had later, if any: the last one, unless a
    /// "Yes" came after it.
    std::optional<JournalOnlyNew> onlyNew;
    qint64 validBytes = 0; ///< up to the end of the last whole entry
};

/// The relay journal's format, in one place: how its lines are made and read. Pure.
///
/// The file is ASCII text, one line per entry, each line "PAYLOAD CRC\n" where CRC is the
/// CRC-32 (zlib) of PAYLOAD as eight lower-case hex digits. The first line is the header; every
/// other line is one entry:
///
///     header   = "mivo-relay-journal 1" SP account SP session
///     entry    = ("S" / "P") SP id SP created      ; a record had: seen, its line read (S),
///                                                   ; or passed without one (P)
///              / "N" SP answered                   ; "No Only New", at this computer's time
///              / "C" SP cutoff                     ; its cut-off in the service's time
///              / "Y"                               ; "Yes": the last "No Only New" ends
///              / "R" SP id SP created              ; recalled: the record is no longer had
///                                                   ; (a web client, not a timing
///                                                   ; application, read it)
///     account  = the operator's user id, percent-encoded
///     id       = the record's document id, percent-encoded (never empty)
///     session, created, answered, cutoff = decimal integers (microseconds since the epoch
///                for the times; created is -1 when the service gave none)
///
/// A record is known by its id and creation time (recordKey()). A "C" belongs to the "N"
/// before it, and there is at most one per "N". A last line without its "\n" is a torn write
/// and is ignored; any other line that does not check out, a header for another account or
/// session, or a missing header makes the whole journal unusable.
namespace JournalFormat
{

/// "PAYLOAD CRC\n".
QByteArray line(QByteArrayView payload);
/// The payload of one line (without its "\n"), or none when its checksum does not match.
std::optional<QByteArrayView> checkedPayload(QByteArrayView line);

QByteArray headerPayload(const QString& account, qint64 session);
QByteArray recordPayload(const QByteArray& id, qint64 createTime, bool lineRead);
QByteArray onlyNewPayload(qint64 answeredAt);
QByteArray cutOffPayload(qint64 cutOff);
QByteArray resendOldPayload();
QByteArray recalledPayload(const QByteArray& id, qint64 createTime);

/// A record as the journal tells it from others.
QByteArray recordKey(const QByteArray& id, qint64 createTime);

/// Why a journal's bytes are not a usable journal: where, and what is wrong there.
struct Fault {
    qsizetype line = 0;  ///< the line, the header being line 1
    qint64 offset = 0;   ///< of the line's first byte
    QString reason;
};

/// Adds one entry's payload to `contents`; false when it is none the journal writes.
bool readEntry(QByteArrayView payload, JournalContents& contents);
/// A whole journal's bytes for `account` and `session`; none when they are not a usable
/// journal of theirs, and then `fault` says why.
std::optional<JournalContents> parse(QByteArrayView bytes, const QString& account,
                                     qint64 session, Fault* fault = nullptr);

} // namespace JournalFormat

} // namespace mivo::relay
