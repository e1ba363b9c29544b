#pragma once

#include <QtGlobal>
#include <optional>

namespace mivo::relay
{

/// What the program knows of the service's clock against its own: a lower bound of how far the
/// service's runs ahead, learnt from the records as they arrive (a record cannot have been
/// changed on the service later than the moment it reached us). Times in microseconds since
/// the epoch.
class ServerClock
{
public:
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
    /// the first record.
    std::optional<qint64> aheadAtLeast() const { return m_ahead; }

private:
    std::optional<qint64> m_ahead;
};

} // namespace mivo::relay
