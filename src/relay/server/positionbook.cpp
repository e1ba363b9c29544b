#include "server/positionbook.h"

#include "logging.h"

#include <algorithm>
#include <utility>

namespace mivo::relay
{

const char* PositionBook::stateName(State state)
{
    switch (state) {
    case State::Idle:
        return "Idle";
    case State::Serving:
        return "Serving";
    case State::Departing:
        return "Departing";
    case State::HandingOver:
        return "HandingOver";
    }
    return "?";
}

PositionBook::State PositionBook::state() const
{
    if (m_active)
        return m_departing.empty() ? State::Serving : State::HandingOver;
    return m_departing.empty() ? State::Idle : State::Departing;
}

PositionBook::Answer PositionBook::refuse(const char* event) const
{
    qCWarning(lcRelay).noquote() << "the relay's position book refused" << event << "while"
                                 << stateName(state());
    Answer answer;
    answer.refused = true;
    return answer;
}

bool PositionBook::isDeparting(ClientId client) const
{
    return std::find(m_departing.begin(), m_departing.end(), client) != m_departing.end();
}

PositionBook::Answer PositionBook::admit(ClientId client)
{
    if (m_active == client || isDeparting(client))
        return refuse("the admission of a client it knows");
    Answer answer;
    if (m_active) {
        m_departing.push_back(*m_active);
        answer.departs = m_active;
    }
    m_active = client;
    return answer;
}

PositionBook::Answer PositionBook::depart(ClientId client)
{
    if (m_active != client)
        return refuse("the departure of a client that is not the active one");
    return stop();
}

PositionBook::Answer PositionBook::stop()
{
    Answer answer;
    if (m_active) {
        m_departing.push_back(*m_active);
        answer.departs = std::exchange(m_active, std::nullopt);
    }
    return answer;
}

std::optional<PositionBook::Next> PositionBook::next() const
{
    if (state() != State::Serving || m_queuedUpTo >= m_count)
        return std::nullopt;
    const qsizetype position = m_queuedUpTo;
    Line line = Line::With;
    if (position >= m_resendUntil) {
        const Verdict verdict =
            size_t(position) < m_verdicts.size() ? m_verdicts[size_t(position)] : Verdict::Unknown;
        line = verdict == Verdict::Unknown ? Line::Unjudged
               : verdict == Verdict::Old   ? Line::Without
                                           : Line::With;
    }
    return Next{*m_active, position, line};
}

PositionBook::Answer PositionBook::queued(ClientId client, qsizetype position)
{
    const std::optional<Next> wanted = next();
    if (!wanted || wanted->client != client || wanted->position != position ||
        wanted->line == Line::Unjudged)
        return refuse("lines queued other than the next");
    ++m_queuedUpTo;
    return {};
}

PositionBook::Answer PositionBook::judged(qsizetype position, bool old)
{
    if (position < 0 || position >= m_count ||
        (size_t(position) < m_verdicts.size() && m_verdicts[size_t(position)] != Verdict::Unknown))
        return refuse("a verdict on a record judged already or not there");
    if (m_verdicts.size() <= size_t(position))
        m_verdicts.resize(size_t(m_count), Verdict::Unknown);
    m_verdicts[size_t(position)] = old ? Verdict::Old : Verdict::New;
    return {};
}

// The judge's view of old may change; a record once judged new keeps its line for a client that
// has not had it yet, whatever it would say now, unless judged anew.
void PositionBook::judgeAnew()
{
    if (m_verdicts.size() > size_t(m_sentCount))
        m_verdicts.resize(size_t(m_sentCount));
}

// Ranges come from the active client and the departing ones alike: what each of them reads
// counts, and never takes the count back.
PositionBook::Answer PositionBook::had(qsizetype from, qsizetype to)
{
    Q_UNUSED(from);
    Answer answer;
    if (to > m_sentCount) {
        m_sentCount = to;
        answer.sentChanged = true;
    }
    return answer;
}

void PositionBook::departingGone(ClientId client)
{
    m_departing.erase(std::remove(m_departing.begin(), m_departing.end(), client),
                      m_departing.end());
    if (m_departing.empty())
        m_queuedUpTo = m_sentCount;
}

PositionBook::Answer PositionBook::settled(ClientId client)
{
    if (!isDeparting(client))
        return refuse("the settling of a client that is not departing");
    departingGone(client);
    return {};
}

PositionBook::Answer PositionBook::recall(ClientId client, qsizetype from)
{
    if (m_active != client && !isDeparting(client))
        return refuse("the recall of a client it does not know");
    Answer answer;
    if (from >= 0 && from < m_sentCount) {
        answer.recalled = Range{from, m_sentCount};
        answer.sentChanged = true;
        m_sentCount = from;
    }
    if (m_active == client) {
        m_active.reset();
        if (m_departing.empty())
            m_queuedUpTo = m_sentCount;
    } else {
        departingGone(client);
    }
    return answer;
}

// Lines on their way go again anyway (RelayServer has the clients forget them): a later
// reading must not move the count past what goes again.
bool PositionBook::resendFrom(qsizetype position)
{
    if (position < 0 || position >= m_sentCount)
        return false;
    m_resendUntil = std::max({m_resendUntil, m_sentCount, m_queuedUpTo});
    m_sentCount = position;
    m_queuedUpTo = position;
    return true;
}

PositionBook::Answer PositionBook::skipBacklog()
{
    Answer answer;
    if (m_sentCount == m_count)
        return answer;
    const qsizetype from = m_sentCount;
    m_sentCount = m_count;
    m_queuedUpTo = std::max(m_queuedUpTo, m_sentCount);
    if (m_verdicts.size() < size_t(m_sentCount))
        m_verdicts.resize(size_t(m_sentCount), Verdict::Unknown);
    std::fill(m_verdicts.begin() + from, m_verdicts.begin() + m_sentCount, Verdict::Old);
    answer.sentChanged = true;
    answer.passed = Range{from, m_sentCount};
    return answer;
}

PositionBook::Answer PositionBook::appended(qsizetype count)
{
    if (count < m_count)
        return refuse("fewer records than before");
    m_count = count;
    return {};
}

void PositionBook::closeAll()
{
    m_active.reset();
    m_departing.clear();
}

} // namespace mivo::relay
