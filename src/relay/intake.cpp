#include "intake.h"

#include "lines.h"

#include <algorithm>

namespace mivo::relay
{

using cloud::Document;
using cloud::DocumentList;

namespace
{

// Of two versions of one record, whether `candidate` is at least as new as `held`. Versions
// without an update time count as newer when they come later.
bool atLeastAsNew(const Document& candidate, const Document& held)
{
    if (candidate.updateTime < 0 || held.updateTime < 0)
        return true;
    return candidate.updateTime >= held.updateTime;
}

} // namespace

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

IntakeStep Intake::loaded(DocumentList records, TimePoint)
{
    if (m_listed)
        return {};
    m_listed = true;
    for (const Document& record : records)
        if (!m_taken.contains(keyOf(record)))
            hold(record);
    if (m_wasCurrent)
        return finishLoad();
    return answer({});
}

IntakeStep Intake::listChanged(const DocumentList& list, const cloud::FollowChange& change,
                               TimePoint now)
{
    if (change.restarted)
        m_catchingUp = true;
    // A record deleted before it was taken is not taken. Removals first: a name that left and
    // is in the list again came back as a record written anew.
    for (const QString& name : change.removed)
        drop(name);
    DocumentList taken;
    for (qsizetype i = std::max<qsizetype>(change.appendedFrom, 0); i < list.size(); ++i)
        consider(list.at(i), now, taken);
    // A replaced record is new when it was deleted and written again meanwhile (a new creation
    // time), or when it was somehow never taken: taken now rather than lost.
    for (const qsizetype i : change.replaced)
        if (i >= 0 && i < list.size() && i < change.appendedFrom)
            consider(list.at(i), now, taken);
    return answer(std::move(taken));
}

void Intake::consider(const Document& record, TimePoint now, DocumentList& taken)
{
    if (m_taken.contains(keyOf(record)))
        return;
    if (!m_loaded || m_catchingUp) {
        hold(record);
        if (m_loaded && !m_deadline)
            m_deadline = now + m_hold;
        return;
    }
    m_taken.insert(keyOf(record));
    taken.append(record);
}

void Intake::hold(const Document& record)
{
    const auto held = m_heldAt.constFind(record.name);
    if (held == m_heldAt.cend()) {
        m_heldAt.insert(record.name, m_held.size());
        m_held.append(record);
    } else if (atLeastAsNew(record, m_held.at(*held))) {
        m_held[*held] = record;
    }
}

void Intake::drop(const QString& name)
{
    if (const auto held = m_heldAt.find(name); held != m_heldAt.end()) {
        m_held[*held].name.clear();
        m_heldAt.erase(held);
    }
}

IntakeStep Intake::current(TimePoint)
{
    m_catchingUp = false;
    m_wasCurrent = true;
    if (!m_listed)
        return answer({});
    if (!m_loaded)
        return finishLoad();
    return answer(releaseHeld());
}

IntakeStep Intake::finishLoad()
{
    // Whatever the listen is doing now, the whole gathered so far goes out at once, by time.
    m_loaded = true;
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
    released.reserve(m_heldAt.size());
    for (Document& record : m_held) {
        if (record.name.isEmpty() || m_taken.contains(keyOf(record)))
            continue;
        m_taken.insert(keyOf(record));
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
