#pragma once

#include <QDateTime>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace mivo::relay
{

/// One moment as this computer's two clocks tell it, in microseconds.
struct LocalMoment {
    qint64 steady = 0; ///< on LocalClocks::steady
    qint64 wall = 0;   ///< since the epoch
};

/// This computer's clocks. Neither alone says how much time has passed: the steady one is never
/// stepped but may stand still while the computer sleeps (a laptop's suspend), the wall one runs
/// on through a sleep but may be stepped either way. Tests give their own.
struct LocalClocks {
    std::function<qint64()> steady;
    std::function<qint64()> wall;

    LocalMoment now() const { return {steady(), wall()}; }
    /// The system's; its steady clock is ServiceClock::localNow().
    static LocalClocks system();
};

/// What the program knows of the service's clock against its own: a lower bound of how far the
/// service's runs ahead, learnt from the listen's messages (the service's time of a change
/// cannot be later than the moment the message reached us) and, more loosely, from the
/// records' update times. Local times are on the steady clock, which runs no faster than the
/// service's: a bound once learnt stays true, however long the computer sleeps. Times in
/// microseconds since the epoch.
class ServiceClock
{
public:
    /// Our own time, on a steady base: a step of the system clock does not move it.
    static qint64 localNow()
    {
        static const qint64 wallAtStart = QDateTime::currentMSecsSinceEpoch() * 1000;
        static const auto steadyAtStart = std::chrono::steady_clock::now();
        return wallAtStart + std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - steadyAtStart)
                                 .count();
    }

    /// The service said its time was `serviceTime` in a message that reached us at `localTime`,
    /// when the wall clock read `wallTime`.
    void observeNow(qint64 serviceTime, qint64 localTime, qint64 wallTime)
    {
        if (serviceTime < 0)
            return;
        m_heardNow = true;
        m_toldAt = LocalMoment{localTime, wallTime};
        observe(serviceTime, localTime);
    }
    /// A record changed at `serviceTime` reached us at `localTime`.
    void observe(qint64 serviceTime, qint64 localTime)
    {
        if (serviceTime < 0)
            return;
        const qint64 ahead = serviceTime - localTime;
        if (!m_ahead || ahead > *m_ahead)
            m_ahead = ahead;
    }
    /// The service's clock is at least this far ahead of ours (negative: behind); none before
    /// the first observation.
    std::optional<qint64> aheadAtLeast() const { return m_ahead; }
    /// Whether the service has told its own time (the bound is then close).
    bool heardNow() const { return m_heardNow; }
    /// Whether the bound is close at `now`: the service has told its time, and the computer
    /// has not slept since (a sleep stops the steady clock, so the bound falls behind by as
    /// long as it slept; the wall clock running ahead of the steady one tells it).
    bool closeAt(LocalMoment now) const
    {
        constexpr qint64 tolerance = 1000000; // a second
        return m_heardNow && (now.wall - m_toldAt.wall) - (now.steady - m_toldAt.steady) <= tolerance;
    }
    /// The service's time when ours is `localTime`, at least; `localTime` is now, or later
    /// than every observation. None before the first observation.
    std::optional<qint64> serviceTimeAtLeast(qint64 localTime) const
    {
        if (!m_ahead)
            return std::nullopt;
        return localTime + *m_ahead;
    }

private:
    std::optional<qint64> m_ahead;
    bool m_heardNow = false;
    LocalMoment m_toldAt; ///< when the service last told its time
};

inline LocalClocks LocalClocks::system()
{
    return {&ServiceClock::localNow, [] { return QDateTime::currentMSecsSinceEpoch() * 1000; }};
}

/// Where "No Only New" draws its line: the moment of the answer on the service's clock, against
/// which the records' creation times tell which were in the session then. Only a lower bound of
/// that moment can be known, and that is what is kept: a record created a little before the
/// answer may still count as new, none created after it counts as old. Once known it is fixed
/// and never moves, whatever is learnt of the clocks later.
///
/// Known at once when the service has told its time before the answer, with no sleep of the
/// computer in between: the answer's local time plus the service's lead known then. Otherwise it is reckoned back from the first time the
/// service tells after the answer, by as much time as can have passed since: the more of the
/// steady and the wall clock's readings (the steady one stands still while the computer sleeps,
/// the wall one may be set back); for an answer of an earlier run, by the wall clock's alone.
class OnlyNewCutOff
{
public:
    /// A cut-off before every record's creation: none is old by its time.
    static constexpr qint64 beforeAnyRecord = -1;

    /// Answered at `at`, a moment of this run, with what `clock` knew of the service then.
    OnlyNewCutOff(LocalMoment at, const ServiceClock& clock) : m_at(at), m_thisRun(true)
    {
        const std::optional<qint64> service = clock.serviceTimeAtLeast(at.steady);
        (clock.closeAt(at) ? m_cutOff : m_atLeast) = service;
    }
    /// Answered in an earlier run at the wall time `answeredAt`, and its cut-off if that run
    /// came to know it.
    OnlyNewCutOff(qint64 answeredAt, std::optional<qint64> cutOff)
        : m_at{0, answeredAt}, m_thisRun(false), m_cutOff(cutOff)
    {
    }

    /// The wall time of the answer.
    qint64 answeredAt() const { return m_at.wall; }
    /// The service's time of the answer, at least; none until it can be told.
    std::optional<qint64> cutOff() const { return m_cutOff; }

    /// Fixes the cut-off from what `clock` says at `now`, once the service has told its time
    /// since the computer last slept, or with `settle` from whatever it knows (the records'
    /// update times). True when this call fixed it.
    bool learn(const ServiceClock& clock, LocalMoment now, bool settle = false)
    {
        if (m_cutOff || (!clock.closeAt(now) && !settle))
            return false;
        std::optional<qint64> cutOff = m_atLeast;
        if (const std::optional<qint64> service = clock.serviceTimeAtLeast(now.steady)) {
            qint64 elapsed = now.wall - m_at.wall;
            if (m_thisRun)
                elapsed = std::max(elapsed, now.steady - m_at.steady);
            // The wall clock was set back since an earlier run's answer: how long ago that was
            // cannot be told, so no record counts as old by its time.
            const qint64 reckoned = elapsed < 0 ? beforeAnyRecord : *service - elapsed;
            cutOff = std::max(cutOff.value_or(reckoned), reckoned);
        }
        m_cutOff = cutOff;
        return m_cutOff.has_value();
    }

    /// Whether the record the service created at `createTime` (negative: not known) was in the
    /// session at the answer; none while the cut-off is not known.
    std::optional<bool> passes(qint64 createTime) const
    {
        if (!m_cutOff)
            return std::nullopt;
        return createTime >= 0 && createTime <= *m_cutOff;
    }

private:
    LocalMoment m_at;
    bool m_thisRun;
    std::optional<qint64> m_atLeast; ///< a looser bound known at the answer (records only)
    std::optional<qint64> m_cutOff;
};

} // namespace mivo::relay
