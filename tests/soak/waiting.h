#pragma once

#include <eventwait.h>

#include <QString>
#include <functional>

namespace mivo::soak
{

using testsupport::waitUntil;
/// Wall-clock milliseconds since the epoch, the clock the writer's times are on.
qint64 now();
/// One line of progress on stderr.
void say(const QString& text);

} // namespace mivo::soak
