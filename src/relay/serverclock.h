#pragma once

#include <QDateTime>
#include <QtGlobal>
#include <chrono>
#include <optional>

namespace mivo::relay
{

/// What the program knows of the service's clock against its own: a lower bound of how far the
/// service's runs ahead, learnt from the listen's messages (the service's time of a change
/// cannot be later than the moment the message reached us) and, more loosely, from the
/// records' update times. Times in microseconds since the epoch.
class ServerClock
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

    /// The service said its time was `serviceTime` in a message that reached us at `localTime`.
    void observeNow(qint64 serviceTime, qint64 localTime)
    {
        if (serviceTime < 0)
            return;
        m_heardNow = true;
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

private:
    std::optional<qint64> m_ahead;
    bool m_heardNow = false;
};

} // namespace mivo::relay
