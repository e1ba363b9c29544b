#pragma once

// How long the event loop kept anything else waiting: the gaps between two turns of a 1 ms timer
// on it, and what the loop's own thread spent in them.

#include "clock.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cstdint>

namespace mivo::bench
{

// The gaps between two turns of a 1 ms timer: how long the screen would have waited.
class StallWatch
{
public:
    StallWatch()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longestNs = m_cpuOfLongestNs = m_mostCpuNs = 0;
        m_lastNs = nowNs();
        m_lastCpuNs = threadCpuNs();
        m_ticker.start();
    }
    void stop()
    {
        tick();
        m_ticker.stop();
    }
    double longestMs() const { return double(m_longestNs) / 1e6; }
    /// What the loop's thread itself spent in the longest gap.
    double cpuOfLongestMs() const { return double(m_cpuOfLongestNs) / 1e6; }
    /// The most the loop's thread spent in any one gap: the longest turn of its own work.
    double mostCpuMs() const { return double(m_mostCpuNs) / 1e6; }

private:
    void tick()
    {
        const std::int64_t now = nowNs();
        const std::int64_t cpu = threadCpuNs();
        if (now - m_lastNs > m_longestNs) {
            m_longestNs = now - m_lastNs;
            m_cpuOfLongestNs = cpu - m_lastCpuNs;
        }
        m_mostCpuNs = std::max(m_mostCpuNs, cpu - m_lastCpuNs);
        m_lastNs = now;
        m_lastCpuNs = cpu;
    }

    QTimer m_ticker;
    std::int64_t m_lastNs = 0;
    std::int64_t m_lastCpuNs = 0;
    std::int64_t m_longestNs = 0;
    std::int64_t m_cpuOfLongestNs = 0;
    std::int64_t m_mostCpuNs = 0;
};

} // namespace mivo::bench
