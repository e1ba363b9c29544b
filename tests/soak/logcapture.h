#pragma once

#include <QString>
#include <atomic>

namespace mivo::soak
{

/// What the program's own log said during the run, counted.
struct LogCounts {
    std::atomic<int> renewals{0};     ///< live subscriptions replaced on schedule
    std::atomic<int> listenGaveUp{0}; ///< follow streams that ended after their quick retries
    std::atomic<int> liveEnded{0};    ///< the feed saw its live updates end
};
LogCounts& logCounts();

/// Writes every message (the program's mivo.* debug lines included) to `path` with a time
/// stamp, and counts the ones above. Warnings and worse go to stderr too.
bool captureLog(const QString& path);

} // namespace mivo::soak
