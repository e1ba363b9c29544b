#pragma once

#include <QtGlobal>
#include <algorithm>
#include <chrono>

namespace mivo::cloud
{

/// How long to wait before each new attempt after a failure: `initial`, then `factor` times
/// longer each time up to `max`, each delay spread at random by +/- `jitter` (0.5: 50 %).
struct BackoffPolicy {
    std::chrono::milliseconds initial{1000};
    double factor = 1.5;
    std::chrono::milliseconds max{60000};
    double jitter = 0.5;
};

/// The delays of one run of failures; reset() after a success starts over at `initial`.
class Backoff
{
public:
    explicit Backoff(BackoffPolicy policy = {}) : m_policy(policy), m_base(policy.initial) {}

    void setPolicy(const BackoffPolicy& policy)
    {
        m_policy = policy;
        reset();
    }
    void reset() { m_base = m_policy.initial; }
    /// The next delays are the longest (after a failure that quick attempts would not mend).
    void resetToMax() { m_base = m_policy.max; }

    /// The next delay; `random01` is a uniform random number in [0, 1).
    std::chrono::milliseconds next(double random01)
    {
        const double spread = 1.0 + m_policy.jitter * (2.0 * random01 - 1.0);
        const auto delay = std::chrono::milliseconds(qint64(double(m_base.count()) * spread));
        m_base =
            std::min(std::chrono::milliseconds(qint64(double(m_base.count()) * m_policy.factor)),
                     m_policy.max);
        return delay;
    }

private:
    BackoffPolicy m_policy;
    std::chrono::milliseconds m_base;
};

} // namespace mivo::cloud
