#include "framecheck.h"

#include <boxframe.h>

#include <QtEndian>
#include <vector>
#include <zlib.h>

namespace mivo::tokenbox::fuzz
{

namespace
{

// Walks the frames as their lengths chain them and writes the right CRC-32 into each.
void correctChecksums(QByteArray& data)
{
    qsizetype pos = 0;
    while (data.size() - pos >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(data.constData() + pos);
        if (length < minFrameLength || length > quint64(data.size() - pos))
            return;
        char* frame = data.data() + pos;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(frame), uInt(length - 4));
        qToLittleEndian(quint32(crc), frame + length - 4);
        pos += length;
    }
}

// The framing read here on its own, not by the decoder: frames chained by their lengths, each
// at least 8 bytes, inside the data, with a good CRC-32 over everything before its last 4 bytes.
struct ChainFrame {
    qint64 offset;
    qint64 length;
};

std::vector<ChainFrame> checkedChain(QByteArrayView data)
{
    std::vector<ChainFrame> chain;
    qint64 pos = 0;
    while (data.size() - pos >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(data.data() + pos);
        if (length < 8 || length > quint64(data.size() - pos))
            break;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data() + pos), uInt(length - 4));
        if (quint32(crc) != qFromLittleEndian<quint32>(data.data() + pos + length - 4))
            break;
        chain.push_back({pos, length});
        pos += length;
    }
    return chain;
}

// The simple contents of a frame read on their own: an integer or text key, then nothing (a
// deletion), none, or a text. nullopt for anything else (a token, or contents that make no sense).
struct SimpleFrame {
    BoxKey key;
    std::optional<BoxValue> value;
};

std::optional<QString> utf8Text(QByteArrayView bytes)
{
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes) // malformed sequences come back as U+FFFD
        return std::nullopt;
    return text;
}

std::optional<SimpleFrame> simpleContents(QByteArrayView contents)
{
    SimpleFrame frame;
    qsizetype pos = 0;
    const auto left = [&] { return contents.size() - pos; };
    if (left() < 1)
        return std::nullopt;
    const quint8 keyType = quint8(contents[pos++]);
    if (keyType == 0 && left() >= 4) {
        frame.key = qFromLittleEndian<quint32>(contents.data() + pos);
        pos += 4;
    } else if (keyType == 1 && left() >= 1 && left() - 1 >= quint8(contents[pos])) {
        const qsizetype length = quint8(contents[pos++]);
        const std::optional<QString> key = utf8Text(contents.sliced(pos, length));
        if (!key)
            return std::nullopt;
        frame.key = *key;
        pos += length;
    } else {
        return std::nullopt;
    }
    if (left() == 0)
        return frame; // a deletion
    const quint8 valueType = quint8(contents[pos++]);
    if (valueType == 0 && left() == 0) {
        frame.value = BoxValue(std::monostate{});
        return frame;
    }
    if (valueType == 4 && left() >= 4 &&
        quint64(left() - 4) == qFromLittleEndian<quint32>(contents.data() + pos)) {
        const std::optional<QString> text = utf8Text(contents.sliced(pos + 4));
        if (!text)
            return std::nullopt;
        frame.value = BoxValue(*text);
        return frame;
    }
    return std::nullopt;
}

QString checkReencoding(const BoxFrame& frame, QByteArrayView original)
{
    QString error;
    const std::optional<QByteArray> encoded = encodeFrame(frame.key, frame.value, error);
    if (!encoded)
        return QStringLiteral("a decoded frame cannot be encoded again: ") + error;
    // A token's expiry text has more than one form (microseconds are dropped, the entries may
    // come in any order), so a token must decode the same from its new bytes, and those bytes
    // must then stay as they are; everything else must come back byte for byte.
    if (frame.value && std::holds_alternative<cloud::AuthToken>(*frame.value)) {
        const FrameScan again = scanFrames(*encoded);
        if (again.frames.size() != 1 || again.frames[0].key != frame.key ||
            again.frames[0].value != frame.value)
            return QStringLiteral("a re-encoded token frame decodes differently");
        const std::optional<QByteArray> third = encodeFrame(frame.key, again.frames[0].value, error);
        if (!third || *third != *encoded)
            return QStringLiteral("a re-encoded token frame does not encode to the same bytes");
    } else if (QByteArrayView(*encoded) != original) {
        return QStringLiteral("a re-encoded frame differs from its original bytes");
    }
    return {};
}

} // namespace

QByteArray frameData(QByteArrayView input)
{
    if (input.isEmpty())
        return {};
    QByteArray data = input.sliced(1).toByteArray();
    if (input[0] & 1)
        correctChecksums(data);
    return data;
}

QString checkFrameInput(QByteArrayView input)
{
    if (input.isEmpty())
        return {};
    const QByteArray data = frameData(input);

    const FrameScan scan = scanFrames(data);
    if (scan.goodLength < 0 || scan.goodLength > data.size())
        return QStringLiteral("good length outside the data");
    if (!scan.damage.isEmpty() && !scan.error.isEmpty())
        return QStringLiteral("both damage and a decoding error");
    if ((scan.goodLength < data.size()) != (!scan.damage.isEmpty() || !scan.error.isEmpty()))
        return QStringLiteral("the scan stopped early without saying why, or said why at the end");

    // The file is cut exactly where its framing breaks, or at a well-framed frame whose contents
    // make no sense; frames of simple contents are never called senseless and decode as read here.
    const std::vector<ChainFrame> chain = checkedChain(data);
    const qint64 chainEnd = chain.empty() ? 0 : chain.back().offset + chain.back().length;
    if (scan.error.isEmpty() && scan.goodLength != chainEnd)
        return QStringLiteral("cut at %1, but the framing breaks at %2")
            .arg(scan.goodLength)
            .arg(chainEnd);
    if (!scan.error.isEmpty()) {
        if (scan.frames.size() >= chain.size() ||
            chain[scan.frames.size()].offset != scan.goodLength)
            return QStringLiteral("a contents error where no well-framed frame starts");
        const ChainFrame& bad = chain[scan.frames.size()];
        if (simpleContents(data.sliced(bad.offset + 4, bad.length - 8)))
            return QStringLiteral("a frame of plain key and value called senseless: ") + scan.error;
    }
    for (std::size_t i = 0; i < scan.frames.size() && i < chain.size(); ++i) {
        const std::optional<SimpleFrame> simple =
            simpleContents(QByteArrayView(data).sliced(chain[i].offset + 4, chain[i].length - 8));
        if (simple && (simple->key != scan.frames[i].key || simple->value != scan.frames[i].value))
            return QStringLiteral("frame %1 decodes to other contents than it holds").arg(i);
    }

    qint64 offset = 0;
    for (const BoxFrame& frame : scan.frames) {
        if (frame.offset != offset || frame.length < minFrameLength)
            return QStringLiteral("frames do not follow one another");
        const QString problem =
            checkReencoding(frame, QByteArrayView(data).sliced(frame.offset, frame.length));
        if (!problem.isEmpty())
            return problem;
        offset += frame.length;
    }
    if (offset != scan.goodLength)
        return QStringLiteral("the good frames do not end at the good length");

    // What was kept must open cleanly on its own: it is what the box leaves after cutting.
    const FrameScan kept = scanFrames(QByteArrayView(data).first(scan.goodLength));
    if (!kept.damage.isEmpty() || !kept.error.isEmpty() ||
        kept.frames.size() != scan.frames.size() || kept.goodLength != scan.goodLength)
        return QStringLiteral("the kept frames do not decode the same on their own");
    return {};
}

} // namespace mivo::tokenbox::fuzz
