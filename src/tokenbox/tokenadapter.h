#pragma once

#include "boxbytes.h"

#include <authtoken.h>

#include <QDateTime>
#include <QString>
#include <optional>

namespace mivo::tokenbox
{

/// Turns an AuthToken into the map the box stores for it and back. The map's entries, in
/// this order: "userId" (text, or none without a user id), "idToken", "refreshToken" and
/// "expiry" (text). Registered under type id 42, so its values carry the type byte 74.
class TokenAdapter
{
public:
    static constexpr quint8 typeId = 42;
    static constexpr quint8 typeByte = typeId + valuetype::adapterOffset;

    /// Appends the map body: the entry count, then each entry's key and value as values.
    /// Fails, writing nothing, when the expiry has no text form.
    static bool write(ByteWriter& writer, const cloud::AuthToken& token, QString& error);
    /// Reads a map body. Exactly the four keys, each once and as text, in any order; userId text
    /// or none, the other three text, expiry in the form formatExpiry writes.
    static std::optional<cloud::AuthToken> read(ByteReader& reader, QString& error);

    /// Local time without zone, with milliseconds: 2024-05-01T14:03:07.123. Empty for an
    /// invalid date and time or a year outside 1..9999.
    static QString formatExpiry(const QDateTime& expiry);
    /// Reads formatExpiry's form, also with three further digits of microseconds (dropped:
    /// QDateTime keeps milliseconds). nullopt for anything else.
    static std::optional<QDateTime> parseExpiry(QStringView text);
};

} // namespace mivo::tokenbox
