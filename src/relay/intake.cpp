#include "intake.h"

#include "lines.h"

#include <algorithm>

namespace mivo::relay
{

using cloud::Document;
using cloud::DocumentList;

void sortByTime(DocumentList& records)
{
    std::stable_sort(records.begin(), records.end(), [](const Document& a, const Document& b) {
        const auto ta = integerTime(a);
        const auto tb = integerTime(b);
        if (ta && tb)
            return *ta < *tb;
        return ta.has_value() && !tb.has_value();
    });
}

Intake::Intake(std::chrono::milliseconds hold) : m_hold(hold) {}

IntakeStep Intake::loaded(DocumentList records, TimePoint now)
{
    if (m_loaded)
        return {};
    m_loaded = true;
    sortByTime(records);
    DocumentList taken;
    taken.reserve(records.size());
    for (Document& record : records) {
        if (m_taken.contains(record.name))
            continue;
        m_taken.insert(record.name);
        if (const auto held = m_heldAt.find(record.name); held != m_heldAt.end()) {
            m_held[*held].name.clear(); // the loaded version stands
            m_heldAt.erase(held);
        }
        taken.append(std::move(record));
    }
    // What the live list brought before the load is taken after it, once the listen has caught
    // up (or the hold is over).
    if (!m_catchingUp)
        taken.append(releaseHeld());
    else if (!m_heldAt.isEmpty())
        m_deadline = now + m_hold;
    return answer(std::move(taken));
}

IntakeStep Intake::listChanged(const DocumentList& list, const cloud::FollowChange& change,
                               TimePoint now)
{
    if (change.restarted)
        m_catchingUp = true;
    DocumentList taken;
    for (qsizetype i = std::max<qsizetype>(change.appendedFrom, 0); i < list.size(); ++i)
        consider(list.at(i), now, taken);
    // Only appended records can be new; a replaced one that was somehow never taken is taken
    // now rather than lost.
    for (const qsizetype i : change.replaced)
        if (i >= 0 && i < list.size())
            consider(list.at(i), now, taken);
    // A record deleted before it was taken is not taken.
    for (const QString& name : change.removed) {
        if (const auto held = m_heldAt.find(name); held != m_heldAt.end()) {
            m_held[*held].name.clear();
            m_heldAt.erase(held);
        }
    }
    return answer(std::move(taken));
}

void Intake::consider(const Document& record, TimePoint now, DocumentList& taken)
{
    if (m_taken.contains(record.name))
        return;
    if (!m_loaded || m_catchingUp) {
        const auto held = m_heldAt.constFind(record.name);
        if (held != m_heldAt.cend()) {
            m_held[*held] = record; // its newest version
            return;
        }
        m_heldAt.insert(record.name, m_held.size());
        m_held.append(record);
        if (m_loaded && !m_deadline)
            m_deadline = now + m_hold;
        return;
    }
    m_taken.insert(record.name);
    taken.append(record);
}

IntakeStep Intake::current(TimePoint)
{
    m_catchingUp = false;
    if (!m_loaded)
        return {};
    return answer(releaseHeld());
}

IntakeStep Intake::reopening(TimePoint)
{
    m_catchingUp = true;
    return answer({});
}

IntakeStep Intake::wake(TimePoint now)
{
    if (!m_loaded || !m_deadline || now < *m_deadline)
        return answer({});
    // The service is taking long to send the collection again (a large session): what was
    // held goes now, and from here on records are taken as they come.
    m_catchingUp = false;
    return answer(releaseHeld());
}

DocumentList Intake::releaseHeld()
{
    m_deadline.reset();
    DocumentList released;
    released.reserve(m_held.size());
    for (Document& record : m_held) {
        if (record.name.isEmpty() || m_taken.contains(record.name))
            continue;
        m_taken.insert(record.name);
        released.append(std::move(record));
    }
    m_held.clear();
    m_heldAt.clear();
    sortByTime(released);
    return released;
}

IntakeStep Intake::answer(DocumentList taken) const
{
    IntakeStep step;
    step.taken = std::move(taken);
    if (!m_heldAt.isEmpty() && m_deadline)
        step.wakeAt = m_deadline;
    return step;
}

} // namespace mivo::relay
