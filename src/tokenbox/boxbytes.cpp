/*
 * Writes and reads binary fields with little-endian counts. Text is a type byte, a 4-byte count
 * and that many UTF-8 bytes, so "ab" takes 1 + 4 + 2 = 7 bytes; reading also accepts a lone type
 * byte for no text. The reader's own methods check what remains first and, on failure, leave the
 * position as it was.
 */
#include "boxbytes.h"

#include <QStringDecoder>
#include <QtEndian>
#include <limits>

namespace mivo::tokenbox
{

void ByteWriter::u8(quint8 value)
{
    m_out.append(char(value));
}

void ByteWriter::u32(quint32 value)
{
    char le[4];
    qToLittleEndian(value, le);
    m_out.append(le, 4);
}

void ByteWriter::bytes(QByteArrayView bytes)
{
    m_out.append(bytes.data(), bytes.size());
}

bool ByteWriter::text(const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    // Checked before anything is written, so a refused text leaves the output as it was.
    if (quint64(utf8.size()) > std::numeric_limits<quint32>::max())
        return false;
    u8(valuetype::text);
    u32(quint32(utf8.size()));
    bytes(utf8);
    return true;
}

bool ByteReader::u8(quint8& value)
{
    if (remaining() < 1)
        return false;
    value = quint8(m_data[m_pos]);
    m_pos += 1;
    return true;
}

bool ByteReader::u32(quint32& value)
{
    if (remaining() < 4)
        return false;
    value = qFromLittleEndian<quint32>(m_data.data() + m_pos);
    m_pos += 4;
    return true;
}

bool ByteReader::bytes(qint64 count, QByteArrayView& out)
{
    if (count < 0 || count > remaining())
        return false;
    out = m_data.sliced(m_pos, qsizetype(count));
    m_pos += qsizetype(count);
    return true;
}

std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of a wait for more bytes;
    // ConvertInitialBom keeps a leading byte order mark as a character.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    // decode() converts only on assignment to a string, so hasError() must be asked after this.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool readTextOrNone(ByteReader& reader, std::optional<QString>& out, QString& error)
{
    quint8 type = 0;
    if (!reader.u8(type)) {
        error = QStringLiteral("value type missing");
        return false;
    }
    if (type == valuetype::none) {
        out.reset();
        return true;
    }
    if (type != valuetype::text) {
        error = QStringLiteral("value type %1 where text was expected").arg(type);
        return false;
    }
    quint32 count = 0;
    QByteArrayView utf8;
    // By now the type byte, and perhaps the count, is consumed: a failed read cannot be repeated
    // from here.
    if (!reader.u32(count) || !reader.bytes(count, utf8)) {
        error = QStringLiteral("text runs past the end of its frame");
        return false;
    }
    out = decodeUtf8(utf8);
    if (!out) {
        error = QStringLiteral("text is not valid UTF-8");
        return false;
    }
    return true;
}

} // namespace mivo::tokenbox
