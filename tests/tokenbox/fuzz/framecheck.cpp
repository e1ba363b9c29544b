#include "framecheck.h"

#include <boxframe.h>

#include <QtEndian>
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

QString checkReencoding(const BoxFrame& frame, QByteArrayView original)
{
    QString error;
    const std::optional<QByteArray> encoded = encodeFrame(frame.key, frame.value, error);
    if (!encoded)
        return QStringLiteral("a decoded frame cannot be encoded again: ") + error;
    // A token's expiry text has more than one form (microseconds are dropped), so for tokens
    // only the decoded contents must survive; everything else must come back byte for byte.
    if (frame.value && std::holds_alternative<cloud::AuthToken>(*frame.value)) {
        const FrameScan again = scanFrames(*encoded);
        if (again.frames.size() != 1 || again.frames[0].key != frame.key ||
            again.frames[0].value != frame.value)
            return QStringLiteral("a re-encoded token frame decodes differently");
    } else if (QByteArrayView(*encoded) != original) {
        return QStringLiteral("a re-encoded frame differs from its original bytes");
    }
    return {};
}

} // namespace

QString checkFrameInput(QByteArrayView input)
{
    if (input.isEmpty())
        return {};
    QByteArray data = input.sliced(1).toByteArray();
    if (input[0] & 1)
        correctChecksums(data);

    const FrameScan scan = scanFrames(data);
    if (scan.goodLength < 0 || scan.goodLength > data.size())
        return QStringLiteral("good length outside the data");
    if (!scan.damage.isEmpty() && !scan.error.isEmpty())
        return QStringLiteral("both damage and a decoding error");
    if ((scan.goodLength < data.size()) != (!scan.damage.isEmpty() || !scan.error.isEmpty()))
        return QStringLiteral("the scan stopped early without saying why, or said why at the end");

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
