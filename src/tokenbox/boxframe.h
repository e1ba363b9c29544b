#pragma once

#include <authtoken.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <variant>
#include <vector>

namespace mivo::tokenbox
{

/// A key of the box: a 32-bit unsigned integer or a text of at most 255 UTF-8 bytes.
using BoxKey = std::variant<quint32, QString>;
/// A stored value: none, text, or a token written by TokenAdapter.
using BoxValue = std::variant<std::monostate, QString, cloud::AuthToken>;

/// One record of the data file. A frame is: its length L (4 bytes, little-endian, counting the
/// whole frame), the key (type byte 0 and 4 bytes, or type byte 1, a length byte and UTF-8),
/// the value (type byte and payload; nothing at all for a deletion), and the CRC-32 of
/// everything before it.
struct BoxFrame {
    BoxKey key;
    std::optional<BoxValue> value; ///< nullopt: the frame deletes its key
    qint64 offset = 0;
    qint64 length = 0;
};

/// What decoding a data file found.
struct FrameScan {
    std::vector<BoxFrame> frames; ///< the good frames, in file order
    qint64 goodLength = 0;        ///< where the good frames end
    QString damage;               ///< why the frame at goodLength is bad; empty when none is
    QString error;                ///< a frame with a good checksum that could not be decoded
};

inline constexpr quint8 integerKeyType = 0;
inline constexpr quint8 textKeyType = 1;
inline constexpr qint64 minFrameLength = 8;

/// Decodes frames from the start of `data` up to its end or the first bad frame (fewer than 4
/// bytes left, a length below 8 or past the end, a wrong checksum). Stops with `error` at a
/// frame whose checksum is good but whose contents make no sense.
FrameScan scanFrames(QByteArrayView data);

/// The bytes of one frame; a deletion when `value` is nullopt. nullopt, with `error`, when the
/// key or the value cannot be written.
std::optional<QByteArray> encodeFrame(const BoxKey& key, const std::optional<BoxValue>& value,
                                      QString& error);

} // namespace mivo::tokenbox
