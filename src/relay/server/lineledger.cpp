#include "server/lineledger.h"

#include "logging.h"

#include <algorithm>

namespace mivo::relay
{

LineLedger::LineLedger(std::chrono::milliseconds stallTimeout,
                       std::chrono::milliseconds lookInterval)
    : m_stallTimeout(stallTimeout), m_lookInterval(lookInterval)
{
}

LineLedger::Step LineLedger::queued(qsizetype position, qint64 bytes, TimePoint now)
{
    if (m_state != State::Serving)
        return refuse("a line queued");
    if (m_gone)
        return {}; // nothing queued to a side that is gone is read: it is the next client's
    if (bytes > 0 && unread() == 0)
        m_waitingSince = now;
    m_queued += bytes;
    m_entries.push_back({m_queued, position, bytes > 0});
    // A record passed without a line, with everything before it read, is read now.
    return advance(m_read, now);
}

LineLedger::Step LineLedger::look(const Look& look, TimePoint now)
{
    if (m_state == State::Settled)
        return refuse("a look");
    switch (look.kind) {
    case Look::Kind::Unknown:
        return finish({}, now);
    case Look::Kind::Gone:
        m_gone = true;
        return finish({}, now);
    case Look::Kind::Counted:
        break;
    }
    if (m_gone)
        return finish({}, now);
    // Figures taken one after the other may lag behind each other; what they add up to is a
    // lower bound of what was read, and what was read never goes back.
    const qint64 read = std::clamp(look.written - look.inSystem - look.unreadByPeer, m_read,
                                   std::max(m_read, std::min(look.written, m_limit)));
    return advance(read, now);
}

LineLedger::Step LineLedger::advance(qint64 read, TimePoint now)
{
    Step step;
    if (read > m_read) {
        m_read = read;
        step.progressed = true;
        m_waitingSince = unread() > 0 ? std::optional(now) : std::nullopt;
        // On its way out, a client that keeps reading is given the time to read the rest.
        if (m_state == State::Departing)
            m_departBy = std::min(now + m_departWait, m_departLimit);
    }
    while (!m_entries.empty() && m_entries.front().endOffset <= m_read) {
        const Entry entry = m_entries.front();
        m_entries.pop_front();
        if (entry.position < 0)
            continue;
        if (!step.had.empty() && step.had.back().to == entry.position &&
            step.had.back().withLines == entry.withLine)
            ++step.had.back().to;
        else
            step.had.push_back({entry.position, entry.position + 1, entry.withLine});
    }
    return finish(std::move(step), now);
}

LineLedger::Step LineLedger::finish(Step step, TimePoint now)
{
    const bool waiting = unread() > 0;
    if (m_state == State::Serving && !m_notReadingTold && waiting && m_waitingSince &&
        now - *m_waitingSince >= m_stallTimeout) {
        m_notReadingTold = true;
        step.notReading = true;
    }
    if (m_state == State::Departing && (!waiting || m_gone || now >= m_departBy)) {
        m_state = State::Settled;
        step.settled = true;
    }
    if (m_state != State::Settled && !m_gone && waiting) {
        step.lookAt = now + m_lookInterval;
        if (m_state == State::Departing)
            step.lookAt = std::min(*step.lookAt, m_departBy);
    }
    return step;
}

void LineLedger::forgetUnread()
{
    for (Entry& entry : m_entries)
        entry.position = -1;
}

void LineLedger::truncate(qint64 written)
{
    m_limit = std::clamp(written, m_read, std::min(m_limit, m_queued));
}

LineLedger::Step LineLedger::depart(std::chrono::milliseconds wait, TimePoint now)
{
    if (m_state != State::Serving)
        return refuse("a departure");
    m_state = State::Departing;
    m_departWait = wait;
    m_departBy = now + wait;
    m_departLimit = now + std::max(wait, m_stallTimeout);
    return finish({}, now);
}

LineLedger::Step LineLedger::refuse(const char* event) const
{
    static constexpr const char* names[] = {"serving", "departing", "settled"};
    qCWarning(lcRelay) << "line ledger:" << event << "refused while" << names[int(m_state)];
    Step step;
    step.refused = true;
    return step;
}

std::optional<qsizetype> LineLedger::firstUnread() const
{
    for (const Entry& entry : m_entries)
        if (entry.position >= 0)
            return entry.position;
    return std::nullopt;
}

} // namespace mivo::relay
