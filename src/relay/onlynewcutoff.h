#pragma once

#include "feed/serviceclock.h"

#include <QtGlobal>
#include <algorithm>
#include <optional>

namespace mivo::relay
{

/// Where "No Only New" draws its line: the moment of the answer on the service's clock, against
/// which the records' creation times tell which were in the session then. Only a lower bound of
/// that moment can be known, and that is what is kept: a record created a little before the
/// answer may still count as new, none created after it counts as old. Once known it is fixed
/// and never moves, whatever is learnt of the clocks later.
///
/// Known at once when the service has told its time before the answer, with no sleep of the
/// computer in between: the answer's local time plus the service's lead known then. Otherwise
/// it is reckoned back from the first time the service tells after the answer, by as much time
/// as can have passed since: the more of the steady and the wall clock's readings (the steady
/// one stands still while the computer sleeps, the wall one may be set back); for an answer of
/// an earlier run, by the wall clock's alone.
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
    /// session at the answer, and so is passed over, without its line; none while the cut-off
    /// is not known.
    std::optional<bool> passesOver(qint64 createTime) const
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
