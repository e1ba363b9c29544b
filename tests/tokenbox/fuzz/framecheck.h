#pragma once

#include <QByteArrayView>
#include <QString>

namespace mivo::tokenbox::fuzz
{

/// Runs one fuzz input through the frame decoder and checks what it reports. The input's first
/// byte picks the mode: when it is odd, the checksums of the frames that follow are corrected
/// before decoding, so that random bytes get past them to the keys and values. Returns a
/// description of the first broken expectation, or an empty string.
QString checkFrameInput(QByteArrayView input);

} // namespace mivo::tokenbox::fuzz
