#pragma once

#include <QByteArrayView>
#include <QString>

namespace mivo::tokenbox::fuzz
{

/// Runs one fuzz input through the frame decoder and checks what it reports. The input's first
/// byte picks the mode: when it is odd, the checksums of the frames that follow are corrected
/// before decoding, so that random bytes get past them to the keys and values. Checks the
/// decoder against the framing and the plain keys and values as read here on their own, that
/// everything it accepts encodes back to the same bytes, and that what it keeps opens cleanly.
/// Returns a description of the first broken expectation, or an empty string.
QString checkFrameInput(QByteArrayView input);

/// The data file a fuzz input stands for: the input after its first byte, the checksums
/// corrected when that byte is odd.
QByteArray frameData(QByteArrayView input);

} // namespace mivo::tokenbox::fuzz
