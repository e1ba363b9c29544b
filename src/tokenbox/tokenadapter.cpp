/*
 * Converts a sign-in token to and from a map of four entries. Writing turns the expiry into
 * fixed-width local time, builds the whole map in a buffer of its own and hands it over at the
 * end. Reading takes the entries in whatever order they come, sorts them into slots by key and
 * parses the expiry last. Both directions share the key names, the entry count and the expiry
 * layout, so a change on one side needs its match on the other.
 */
#include "tokenadapter.h"

#include <array>

namespace mivo::tokenbox
{

namespace
{

// These names are part of the stored form: read refuses a map with any other key, so renaming one
// makes tokens already stored unreadable.
const QString userIdKey = QStringLiteral("userId");
const QString idTokenKey = QStringLiteral("idToken");
const QString refreshTokenKey = QStringLiteral("refreshToken");
const QString expiryKey = QStringLiteral("expiry");

constexpr quint32 entryCount = 4;

// Reads `count` ASCII digits at `pos`; -1 when any of them is not a digit.
int digits(QStringView text, qsizetype pos, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < u'0' || c > u'9')
            return -1;
        // Builds the number from the left: "07" gives 0, then 0 * 10 + 7 = 7. The index is not
        // checked here, so the caller has to check the length first.
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

} // namespace

QString TokenAdapter::formatExpiry(const QDateTime& expiry)
{
    if (!expiry.isValid())
        return {};
    const QDateTime local = expiry.toLocalTime();
    const QDate date = local.date();
    const QTime time = local.time();
    // A fifth year digit or a minus sign would shift the later positions that parseExpiry looks
    // at.
    if (date.year() < 1 || date.year() > 9999)
        return {};
    // QDateTime has no microseconds, so the optional microsecond digits never appear.
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", date.year(), date.month(),
                             date.day(), time.hour(), time.minute(), time.second(), time.msec());
}

std::optional<QDateTime> TokenAdapter::parseExpiry(QStringView text)
{
    // yyyy-MM-ddTHH:mm:ss.zzz, optionally followed by three digits of microseconds
    constexpr qsizetype shortLength = 23;
    constexpr qsizetype longLength = 26;
    if (text.size() != shortLength && text.size() != longLength)
        return std::nullopt;
    constexpr std::array<std::pair<qsizetype, char16_t>, 6> separators{
        {{4, u'-'}, {7, u'-'}, {10, u'T'}, {13, u':'}, {16, u':'}, {19, u'.'}}};
    for (const auto& [pos, c] : separators)
        if (text[pos] != c)
            return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    const int msec = digits(text, 20, 3);
    // The microseconds must be digits although their value is dropped: ".123456" gives 123 ms,
    // ".12345x" is refused.
    const int usec = text.size() == longLength ? digits(text, 23, 3) : 0;
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || msec < 0 ||
        usec < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, msec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // Local time, to match toLocalTime in formatExpiry; the text itself names no zone.
    QDateTime result(date, time, Qt::LocalTime);
    if (!result.isValid())
        return std::nullopt;
    return result;
}

bool TokenAdapter::write(ByteWriter& writer, const cloud::AuthToken& token, QString& error)
{
    const QString expiry = formatExpiry(token.expiry);
    if (expiry.isEmpty()) {
        error = QStringLiteral("the token's expiry cannot be stored");
        return false;
    }
    // The map is built apart from `writer`, so that a text refused halfway through leaves no
    // partial map in the caller's buffer.
    QByteArray body;
    ByteWriter out(body);
    out.u32(entryCount);
    bool ok = out.text(userIdKey);
    if (token.userId)
        ok = ok && out.text(*token.userId);
    else
        out.none();
    ok = ok && out.text(idTokenKey) && out.text(token.idToken) && out.text(refreshTokenKey) &&
         out.text(token.refreshToken) && out.text(expiryKey) && out.text(expiry);
    if (!ok) {
        error = QStringLiteral("the token is too large to store");
        return false;
    }
    writer.bytes(body);
    return true;
}

std::optional<cloud::AuthToken> TokenAdapter::read(ByteReader& reader, QString& error)
{
    quint32 count = 0;
    if (!reader.u32(count)) {
        error = QStringLiteral("token map: entry count missing");
        return std::nullopt;
    }
    if (count != entryCount) {
        error = QStringLiteral("token map: %1 entries instead of %2").arg(count).arg(entryCount);
        return std::nullopt;
    }
    std::optional<QString> values[entryCount];
    bool seen[entryCount] = {};
    for (quint32 i = 0; i < count; ++i) {
        std::optional<QString> key;
        if (!readTextOrNone(reader, key, error)) {
            error = QStringLiteral("token map key: ") + error;
            return std::nullopt;
        }
        if (!key) {
            error = QStringLiteral("token map: a key is none");
            return std::nullopt;
        }
        int slot = -1;
        if (*key == userIdKey)
            slot = 0;
        else if (*key == idTokenKey)
            slot = 1;
        else if (*key == refreshTokenKey)
            slot = 2;
        else if (*key == expiryKey)
            slot = 3;
        // The range test comes first, so seen[-1] is not read. With the count fixed at four and
        // repeats refused, a finished loop has met all four keys, and a missing one needs no check
        // of its own.
        if (slot < 0 || seen[slot]) {
            error = QStringLiteral("token map: unexpected or repeated key");
            return std::nullopt;
        }
        seen[slot] = true;
        if (!readTextOrNone(reader, values[slot], error)) {
            error = QStringLiteral("token map value: ") + error;
            return std::nullopt;
        }
        // userId, slot 0, may be none; the other three are dereferenced after the loop, so a none
        // among them has to stop here.
        if (slot != 0 && !values[slot]) {
            error = QStringLiteral("token map: %1 is none").arg(*key);
            return std::nullopt;
        }
    }
    const std::optional<QDateTime> expiry = parseExpiry(*values[3]);
    if (!expiry) {
        error = QStringLiteral("token map: malformed expiry");
        return std::nullopt;
    }
    return cloud::AuthToken{values[0], *values[1], *values[2], *expiry};
}

} // namespace mivo::tokenbox
