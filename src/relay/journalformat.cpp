/*
 * Turns journal entries into lines of text and back. A line is a payload, a space, the payload's
 * CRC-32 as eight hex digits, and a newline; the payload's own fields are split by spaces as well,
 * so free text is percent-encoded. parse() checks each whole line, compares the first with the
 * expected header and has readEntry() replay the others in order into one JournalContents, so
 * later entries can undo earlier ones. One bad line rejects the whole journal.
 */
#include "journalformat.h"

#include <QList>

#include <zlib.h>

namespace mivo::relay::JournalFormat
{

namespace
{

const QByteArray magic = QByteArrayLiteral("mivo-relay-journal 1");

QByteArray checksum(QByteArrayView payload)
{
    const auto crc = quint32(crc32_z(crc32_z(0, nullptr, 0),
                                     reinterpret_cast<const Bytef*>(payload.data()),
                                     size_t(payload.size())));
    // Padded because checkedPayload() insists on eight digits: a sum of 0x1a2b becomes 00001a2b.
    return QByteArray::number(crc, 16).rightJustified(8, '0');
}

} // namespace

QByteArray line(QByteArrayView payload)
{
    return payload.toByteArray() + ' ' + checksum(payload) + '\n';
}

std::optional<QByteArrayView> checkedPayload(QByteArrayView line)
{
    // Payloads contain spaces, so the last one marks the checksum: in "S ab 5 0a1b2c3d" it is at
    // 6, and 15 - 6 - 1 leaves 8 digits. The view returned points into `line` and lasts no longer
    // than its bytes.
    const qsizetype space = line.lastIndexOf(' ');
    if (space < 0 || line.size() - space - 1 != 8)
        return std::nullopt;
    const QByteArrayView payload = line.first(space);
    if (line.sliced(space + 1) != checksum(payload))
        return std::nullopt;
    return payload;
}

QByteArray headerPayload(const QString& account, qint64 session)
{
    return magic + ' ' + account.toUtf8().toPercentEncoding() + ' ' + QByteArray::number(session);
}

QByteArray recordPayload(const QByteArray& id, qint64 createTime, bool lineRead)
{
    // The encoding keeps spaces and newlines in an id from splitting the entry. The id must not be
    // empty: readEntry() refuses such an entry.
    return (lineRead ? "S " : "P ") + id.toPercentEncoding() + ' ' +
           QByteArray::number(createTime);
}

QByteArray onlyNewPayload(qint64 answeredAt)
{
    return "N " + QByteArray::number(answeredAt);
}

QByteArray cutOffPayload(qint64 cutOff)
{
    return "C " + QByteArray::number(cutOff);
}

QByteArray resendOldPayload()
{
    return QByteArrayLiteral("Y");
}

QByteArray recalledPayload(const QByteArray& id, qint64 createTime)
{
    return "R " + id.toPercentEncoding() + ' ' + QByteArray::number(createTime);
}

QByteArray recordKey(const QByteArray& id, qint64 createTime)
{
    // The id is not encoded here, yet keys stay distinct: the time has no space in it, so the last
    // space ends the id.
    return id + ' ' + QByteArray::number(createTime);
}

bool readEntry(QByteArrayView payload, JournalContents& contents)
{
    const QList<QByteArray> fields = payload.toByteArray().split(' ');
    const QByteArray& kind = fields[0];
    bool numeric = false;
    // A number too large for qint64 leaves `numeric` false, so the entry is refused.
    const qint64 last = fields.size() > 1 ? fields.last().toLongLong(&numeric) : 0;
    if (kind == "S" || kind == "P" || kind == "R") {
        if (fields.size() != 3 || fields[1].isEmpty() || !numeric)
            return false;
        const QByteArray key = recordKey(QByteArray::fromPercentEncoding(fields[1]), last);
        if (kind == "R") {
            contents.records.remove(key);
            contents.linesHad.remove(key);
            return true;
        }
        if (kind == "S")
            contents.linesHad.insert(key);
        // A record first entered as S and later as P stays in linesHad; only R takes it out.
        contents.records.insert(key);
        return true;
    }
    if (kind == "N" && fields.size() == 2 && numeric) {
        // Replaces any earlier answer along with its cut-off: after N 100, C 90, N 200 the cut-off
        // is unset again, and a new C is accepted.
        contents.onlyNew = JournalOnlyNew{last, std::nullopt};
        return true;
    }
    if (kind == "C" && fields.size() == 2 && numeric && contents.onlyNew &&
        !contents.onlyNew->cutOff) {
        contents.onlyNew->cutOff = last;
        return true;
    }
    if (kind == "Y" && fields.size() == 1) {
        contents.onlyNew.reset();
        return true;
    }
    return false;
}

std::optional<JournalContents> parse(QByteArrayView bytes, const QString& account,
                                     qint64 session, Fault* fault)
{
    JournalContents contents;
    qsizetype at = 0;
    qsizetype number = 0;
    const auto unusable = [&](QString reason) -> std::optional<JournalContents> {
        if (fault)
            *fault = Fault{number, at, std::move(reason)};
        return std::nullopt;
    };
    // A line without its end is a torn last entry: everything before it stands.
    for (qsizetype end; (end = bytes.indexOf('\n', at)) >= 0; at = end + 1) {
        // Counted before the checks, while `at` still marks the line's start, so a fault names the
        // line that failed.
        ++number;
        const std::optional<QByteArrayView> payload = checkedPayload(bytes.sliced(at, end - at));
        if (!payload)
            return unusable(QStringLiteral("its checksum does not match"));
        if (number == 1) {
            if (*payload != headerPayload(account, session))
                return unusable(payload->startsWith(magic)
                                    ? QStringLiteral("the header names another account or session")
                                    : QStringLiteral("it is no journal header"));
        } else if (!readEntry(*payload, contents)) {
            return unusable(QStringLiteral("it is no entry the journal writes there"));
        }
        // Lines of 40 and 30 bytes followed by 10 torn ones give 70, the length
        // RelayJournal::open() cuts the file to.
        contents.validBytes = end + 1;
    }
    // An empty file ends here too, as does one with no newline at all.
    if (number == 0) {
        number = 1;
        return unusable(QStringLiteral("the header is missing or torn"));
    }
    return contents;
}

} // namespace mivo::relay::JournalFormat
