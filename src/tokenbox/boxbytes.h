#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace mivo::tokenbox
{

/// Type bytes of stored values. A registered adapter's values carry its type id plus
/// `adapterOffset`; the bytes below the offset are the box's own types.
namespace valuetype
{
inline constexpr quint8 none = 0;
inline constexpr quint8 text = 4;
inline constexpr quint8 adapterOffset = 32;
} // namespace valuetype

/// Appends little-endian integers and values to a buffer.
class ByteWriter
{
public:
    explicit ByteWriter(QByteArray& out) : m_out(out) {}

    void u8(quint8 value);
    void u32(quint32 value);
    void bytes(QByteArrayView bytes);
    /// False when the text's UTF-8 form does not fit a 32-bit count.
    bool text(const QString& value);
    void none() { u8(valuetype::none); }

private:
    QByteArray& m_out;
};

/// Reads little-endian integers from a byte range. A read that needs more bytes than remain
/// fails and leaves the position where it was.
class ByteReader
{
public:
    explicit ByteReader(QByteArrayView data) : m_data(data) {}

    bool u8(quint8& value);
    bool u32(quint32& value);
    bool bytes(qint64 count, QByteArrayView& out);
    qsizetype remaining() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    QByteArrayView m_data;
    qsizetype m_pos = 0;
};

/// Strict UTF-8: nullopt for malformed input. A leading byte-order mark is kept as a character.
std::optional<QString> decodeUtf8(QByteArrayView bytes);

/// Reads a value that must be none or text, as adapters store their map entries. On success
/// `out` is nullopt for none; any other type, a short read or malformed UTF-8 fails with `error`.
bool readTextOrNone(ByteReader& reader, std::optional<QString>& out, QString& error);

} // namespace mivo::tokenbox
