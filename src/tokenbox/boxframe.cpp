/*
 * Translates between keys with optional values and the checksummed frames of the data file.
 * Writing builds the frame in one buffer, then fills in its length and appends the checksum.
 * Reading walks the data frame by frame, checks length and checksum first, and only then decodes
 * the key and whatever follows it. Bytes that fail the first checks are reported as damage,
 * contents that fail decoding as an error, and the caller treats the two differently. Both
 * directions must change together, or existing files become unreadable.
 */
#include "boxframe.h"

#include "boxbytes.h"
#include "tokenadapter.h"

#include <QtEndian>
#include <limits>
#include <zlib.h>

namespace mivo::tokenbox
{

namespace
{

constexpr qint64 lengthSize = 4;
constexpr qint64 crcSize = 4;
// The largest length that fits the single length byte of a text key.
constexpr qsizetype maxTextKeyBytes = 255;

// The inner call with a null pointer yields zlib's start value. The _z form takes a size_t length,
// so a large frame needs no splitting.
quint32 checksum(QByteArrayView bytes)
{
    return quint32(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                           size_t(bytes.size())));
}

// Leaves the reader just past the key, so that anything remaining belongs to the value.
bool decodeKey(ByteReader& reader, BoxKey& key, QString& error)
{
    quint8 type = 0;
    if (!reader.u8(type)) {
        error = QStringLiteral("key missing");
        return false;
    }
    if (type == integerKeyType) {
        quint32 value = 0;
        if (!reader.u32(value)) {
            error = QStringLiteral("integer key cut short");
            return false;
        }
        key = value;
        return true;
    }
    if (type != textKeyType) {
        error = QStringLiteral("unknown key type %1").arg(type);
        return false;
    }
    quint8 length = 0;
    QByteArrayView utf8;
    if (!reader.u8(length) || !reader.bytes(length, utf8)) {
        error = QStringLiteral("text key cut short");
        return false;
    }
    std::optional<QString> text = decodeUtf8(utf8);
    if (!text) {
        error = QStringLiteral("key is not valid UTF-8");
        return false;
    }
    key = std::move(*text);
    return true;
}

// Picks the decoder by the type byte, which it consumes itself; the token adapter starts reading
// at the byte after it.
bool decodeValue(ByteReader& reader, BoxValue& value, QString& error)
{
    quint8 type = 0;
    if (!reader.u8(type)) {
        error = QStringLiteral("value type missing");
        return false;
    }
    switch (type) {
    // A stored none is a value of its own and keeps the key in the box, unlike a deletion, which
    // has no type byte at all.
    case valuetype::none:
        value = std::monostate{};
        return true;
    case valuetype::text: {
        // The count comes from the file, but the reader spans only this frame's contents, so one
        // that is too large fails here instead of running into the checksum or the next frame.
        quint32 count = 0;
        QByteArrayView utf8;
        if (!reader.u32(count) || !reader.bytes(count, utf8)) {
            error = QStringLiteral("text value cut short");
            return false;
        }
        std::optional<QString> text = decodeUtf8(utf8);
        if (!text) {
            error = QStringLiteral("text value is not valid UTF-8");
            return false;
        }
        value = std::move(*text);
        return true;
    }
    case TokenAdapter::typeByte: {
        std::optional<cloud::AuthToken> token = TokenAdapter::read(reader, error);
        if (!token)
            return false;
        value = std::move(*token);
        return true;
    }
    default:
        error = QStringLiteral("no adapter for value type %1").arg(type);
        return false;
    }
}

// Key and value of a frame whose checksum has been checked: the bytes between its length and
// its checksum.
bool decodeContents(QByteArrayView contents, BoxFrame& frame, QString& error)
{
    ByteReader reader(contents);
    if (!decodeKey(reader, frame.key, error))
        return false;
    // Nothing after the key marks a deletion. With an integer key such a frame takes 4 + 1 + 4 + 4
    // = 13 bytes; a stored none takes 14.
    if (reader.atEnd()) {
        frame.value.reset();
        return true;
    }
    BoxValue value;
    if (!decodeValue(reader, value, error))
        return false;
    // Left-over bytes mean the writer and this decoder disagree about the format, so the value is
    // not accepted.
    if (!reader.atEnd()) {
        error = QStringLiteral("%1 bytes after the value").arg(reader.remaining());
        return false;
    }
    frame.value = std::move(value);
    return true;
}

} // namespace

// Stops at the first frame that fails and does not look for a later good one. With three frames of
// 20 bytes and a bad second one, the result is one frame and a good length of 20.
FrameScan scanFrames(QByteArrayView data)
{
    FrameScan scan;
    qint64 pos = 0;
    const qint64 size = data.size();
    while (pos < size) {
        const qint64 left = size - pos;
        if (left < lengthSize) {
            scan.damage = QStringLiteral("%1 stray bytes at the end").arg(left);
            break;
        }
        // Widened to 64 bits, so the comparisons and subtractions below are signed and cannot
        // wrap.
        const qint64 length = qFromLittleEndian<quint32>(data.data() + pos);
        // The minimum covers the length field and the checksum, which keeps the slice sizes below
        // from going negative and makes each round move forward.
        if (length < minFrameLength) {
            scan.damage = QStringLiteral("frame length %1 is too small").arg(length);
            break;
        }
        if (length > left) {
            scan.damage = QStringLiteral("frame of %1 bytes runs past the end").arg(length);
            break;
        }
        const QByteArrayView frameBytes = data.sliced(pos, length);
        const quint32 stored = qFromLittleEndian<quint32>(frameBytes.data() + length - crcSize);
        // The checksum covers the length field as well as the contents, leaving out only its own 4
        // bytes.
        if (checksum(frameBytes.first(length - crcSize)) != stored) {
            scan.damage = QStringLiteral("checksum mismatch");
            break;
        }
        BoxFrame frame;
        frame.offset = pos;
        frame.length = length;
        QString error;
        if (!decodeContents(frameBytes.sliced(lengthSize, length - lengthSize - crcSize), frame,
                            error)) {
            scan.error = QStringLiteral("frame at offset %1: %2").arg(pos).arg(error);
            break;
        }
        scan.frames.push_back(std::move(frame));
        pos += length;
    }
    // The start of the frame that stopped the loop, or the full size when all were good; 0 for
    // empty data.
    scan.goodLength = pos;
    return scan;
}

// Lays out length, key, value and checksum in that order. For the deletion of integer key 7, the 9
// bytes before the checksum give a length of 13, stored as 0d 00 00 00.
std::optional<QByteArray> encodeFrame(const BoxKey& key, const std::optional<BoxValue>& value,
                                      QString& error)
{
    QByteArray frame;
    ByteWriter out(frame);
    out.u32(0); // the length, filled in below
    if (const quint32* number = std::get_if<quint32>(&key)) {
        out.u8(integerKeyType);
        out.u32(*number);
    } else {
        const QByteArray utf8 = std::get<QString>(key).toUtf8();
        // The limit counts UTF-8 bytes, not characters: 128 times "é" makes 256 bytes and is
        // refused. Checking first also keeps the cast to one byte below from wrapping.
        if (utf8.size() > maxTextKeyBytes) {
            error = QStringLiteral("key longer than %1 bytes").arg(maxTextKeyBytes);
            return std::nullopt;
        }
        out.u8(textKeyType);
        out.u8(quint8(utf8.size()));
        out.bytes(utf8);
    }
    // Without a value nothing is written here, which is what marks the frame as a deletion.
    if (value) {
        bool ok = true;
        if (std::holds_alternative<std::monostate>(*value)) {
            out.none();
        } else if (const QString* text = std::get_if<QString>(&*value)) {
            ok = out.text(*text);
            if (!ok)
                error = QStringLiteral("text value too large");
        } else {
            // Reached for the one alternative not tested above. Another type added to BoxValue
            // would also land here, and std::get would throw.
            out.u8(TokenAdapter::typeByte);
            ok = TokenAdapter::write(out, std::get<cloud::AuthToken>(*value), error);
        }
        if (!ok)
            return std::nullopt;
    }
    // Counts the checksum although it is appended only later, because the stored length covers the
    // whole frame.
    const qint64 length = frame.size() + crcSize;
    if (length > std::numeric_limits<quint32>::max()) {
        error = QStringLiteral("frame too large");
        return std::nullopt;
    }
    // The length has to be in place before the checksum is taken over it.
    qToLittleEndian(quint32(length), frame.data());
    out.u32(checksum(frame));
    return frame;
}

} // namespace mivo::tokenbox
