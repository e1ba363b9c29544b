#pragma once

#include <QDateTime>
#include <QtGlobal>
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

} // namespace mivo::relay
