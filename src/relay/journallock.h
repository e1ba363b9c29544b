#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

namespace mivo::relay
{

/// The lock that gives one copy of the program a session's journal. Taking it tells apart the
/// two reasons it can fail, which call for opposite answers: another running copy holds it
/// (that copy relays the session, this one must not), or the lock file cannot be had at all (a
/// full disk, a read-only folder, no rights there), when no copy can keep the journal and the
/// relay goes on without one. A lock left by a copy that stopped is taken over; one that cannot
/// be removed (a read-only folder) is no copy's either.
struct JournalLock {
    enum class Outcome {
        Taken,
        HeldByAnotherCopy,
        Impossible, ///< `reason` says why
    };

    Outcome outcome = Outcome::Impossible;
    std::unique_ptr<QLockFile> lock; ///< while Taken
    QString reason;                  ///< the system's words, while Impossible

    /// Tries once, without waiting. What went wrong is logged with the lock's own error.
    static JournalLock take(const QString& lockPath);
};

} // namespace mivo::relay
