#pragma once

#include <QString>
#include <functional>

namespace mivo::soak
{

/// Runs the event loop until `done` holds or `timeoutMs` has passed; says whether it holds.
bool waitUntil(const std::function<bool()>& done, qint64 timeoutMs);
/// Wall-clock milliseconds since the epoch, the clock the writer's times are on.
qint64 now();
/// One line of progress on stderr.
void say(const QString& text);

} // namespace mivo::soak
