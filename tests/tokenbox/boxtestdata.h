#pragma once

// Byte strings and tokens shared by the token box tests, built by hand rather than by the code
// under test.

#include <authtoken.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QtEndian>
#include <utility>
#include <zlib.h>

namespace boxtest
{

inline QByteArray le32(quint32 value)
{
    QByteArray out(4, '\0');
    qToLittleEndian(value, out.data());
    return out;
}

/// A frame around `contents` (key and value): length in front, a correct CRC-32 behind.
inline QByteArray sealed(const QByteArray& contents)
{
    QByteArray frame = le32(quint32(contents.size() + 8)) + contents;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(frame.constData()), frame.size());
    return frame + le32(quint32(crc));
}

/// A text value: type byte 4, byte count, UTF-8 bytes.
inline QByteArray text(const QByteArray& utf8)
{
    return QByteArray("\x04") + le32(quint32(utf8.size())) + utf8;
}

inline const QByteArray tokenKey = QByteArray("\x01\x0a"
                                              "auth_token");

/// The deletion frame of "auth_token", byte for byte.
inline const QByteArray deletionFrame =
    QByteArray::fromHex("14 00 00 00 01 0A 61 75 74 68 5F 74 6F 6B 65 6E 9F B5 38 D7");

/// A token with a user id of 7 characters and 8 bytes, and its frame byte for byte.
inline mivo::cloud::AuthToken tokenWithUser()
{
    return {QStringLiteral("J\u00fcrgen7"), QStringLiteral("eyJ.id.1"), QStringLiteral("AMf-r1"),
            QDateTime(QDate(2024, 5, 1), QTime(14, 3, 7, 123), Qt::LocalTime)};
}
inline const QByteArray tokenWithUserFrame = QByteArray::fromHex(
    "8D 00 00 00 01 0A 61 75 74 68 5F 74 6F 6B 65 6E 4A 04 00 00 00 04 06 00 00 00 75 73 65 72 "
    "49 64 04 08 00 00 00 4A C3 BC 72 67 65 6E 37 04 07 00 00 00 69 64 54 6F 6B 65 6E 04 08 00 "
    "00 00 65 79 4A 2E 69 64 2E 31 04 0C 00 00 00 72 65 66 72 65 73 68 54 6F 6B 65 6E 04 06 00 "
    "00 00 41 4D 66 2D 72 31 04 06 00 00 00 65 78 70 69 72 79 04 17 00 00 00 32 30 32 34 2D 30 "
    "35 2D 30 31 54 31 34 3A 30 33 3A 30 37 2E 31 32 33 D6 E2 6E 29");

/// A token without a user id, and its frame byte for byte.
inline mivo::cloud::AuthToken tokenWithoutUser()
{
    return {std::nullopt, QStringLiteral("eyJ.id.2"), QStringLiteral("AMf-r2"),
            QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 0), Qt::LocalTime)};
}
inline const QByteArray tokenWithoutUserFrame = QByteArray::fromHex(
    "81 00 00 00 01 0A 61 75 74 68 5F 74 6F 6B 65 6E 4A 04 00 00 00 04 06 00 00 00 75 73 65 72 "
    "49 64 00 04 07 00 00 00 69 64 54 6F 6B 65 6E 04 08 00 00 00 65 79 4A 2E 69 64 2E 32 04 0C "
    "00 00 00 72 65 66 72 65 73 68 54 6F 6B 65 6E 04 06 00 00 00 41 4D 66 2D 72 32 04 06 00 00 "
    "00 65 78 70 69 72 79 04 17 00 00 00 31 39 39 39 2D 31 32 2D 33 31 54 32 33 3A 35 39 3A 35 "
    "39 2E 30 30 30 79 32 3E A8");

/// The n-th of a series of distinct tokens.
inline mivo::cloud::AuthToken numberedToken(int n)
{
    return {QStringLiteral("user"), QStringLiteral("id-%1").arg(n), QStringLiteral("rt-%1").arg(n),
            QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::LocalTime).addSecs(n)};
}

/// The body of a token map (type byte 4A included) from raw entries.
inline QByteArray tokenMap(quint32 count, const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    QByteArray out = QByteArray("\x4a") + le32(count);
    for (const auto& [key, value] : entries)
        out += key + value;
    return out;
}

/// The entries of a well-formed token map, to be spoilt one at a time.
inline QList<std::pair<QByteArray, QByteArray>> goodEntries()
{
    return {{text("userId"), text("u")},
            {text("idToken"), text("i")},
            {text("refreshToken"), text("r")},
            {text("expiry"), text("2024-05-01T14:03:07.123")}};
}

/// Frames with a correct checksum whose contents cannot be decoded.
inline QList<std::pair<const char*, QByteArray>> undecodableFrames()
{
    auto withEntry = [](int index, const QByteArray& key, const QByteArray& value) {
        auto entries = goodEntries();
        entries[index] = {key, value};
        return sealed(tokenKey + tokenMap(4, entries));
    };
    auto entries = goodEntries();
    return {
        {"no key at all", sealed({})},
        {"key type 2", sealed(QByteArray("\x02\x0a"
                                         "auth_token"))},
        {"integer key cut short", sealed(QByteArray("\x00\x07\x00", 3))},
        {"text key longer than the frame", sealed(QByteArray("\x01\x0a"
                                                             "auth"))},
        {"key not UTF-8", sealed(QByteArray("\x01\x02\xc3\x28"))},
        {"unknown value type", sealed(tokenKey + "\x09")},
        {"unregistered adapter type", sealed(tokenKey + "\x49")},
        {"text value cut short", sealed(tokenKey + "\x04" + le32(16) + "abc")},
        {"text value not UTF-8", sealed(tokenKey + text("\xc0\xaf"))},
        {"encoded surrogate", sealed(tokenKey + text("\xed\xa0\x80"))},
        {"bytes after the value", sealed(tokenKey + QByteArray(2, '\0'))},
        {"token map of three entries", sealed(tokenKey + tokenMap(3, entries.mid(0, 3)))},
        {"token map count beyond its entries", sealed(tokenKey + tokenMap(4, entries.mid(0, 3)))},
        {"token map with a fifth entry",
         sealed(tokenKey + tokenMap(5, entries + decltype(entries){{text("x"), text("y")}}))},
        {"unknown key", withEntry(3, text("expires"), text("2024-05-01T14:03:07.123"))},
        {"repeated key", withEntry(3, text("idToken"), text("i"))},
        {"key none", withEntry(0, QByteArray(1, '\0'), text("u"))},
        {"idToken none", withEntry(1, text("idToken"), QByteArray(1, '\0'))},
        {"refreshToken of unknown type", withEntry(2, text("refreshToken"), "\x09")},
        {"userId a nested token", withEntry(0, text("userId"), tokenMap(4, entries))},
        {"expiry none", withEntry(3, text("expiry"), QByteArray(1, '\0'))},
        {"expiry with a space", withEntry(3, text("expiry"), text("2024-05-01 14:03:07.123"))},
        {"expiry out of range", withEntry(3, text("expiry"), text("2024-02-30T14:03:07.123"))},
    };
}

inline QByteArray undecodableFrame(QByteArrayView name)
{
    for (const auto& [rowName, frame] : undecodableFrames())
        if (name == rowName)
            return frame;
    return {};
}

} // namespace boxtest
