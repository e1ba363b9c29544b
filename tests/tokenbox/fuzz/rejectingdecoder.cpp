// A frame decoder that calls every file damaged at its first byte and cannot encode: linked
// into a replay of the fuzz corpus that must fail, to show the replay tells a decoder that
// works from one that does not.

#include <boxframe.h>

namespace mivo::tokenbox
{

FrameScan scanFrames(QByteArrayView data)
{
    FrameScan scan;
    if (!data.isEmpty())
        scan.damage = QStringLiteral("rejected");
    return scan;
}

std::optional<QByteArray> encodeFrame(const BoxKey&, const std::optional<BoxValue>&,
                                      QString& error)
{
    error = QStringLiteral("rejected");
    return std::nullopt;
}

} // namespace mivo::tokenbox
