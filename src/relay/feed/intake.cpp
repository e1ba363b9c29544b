#include "feed/intake.h"

#include "logging.h"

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
    if (candidate.updateTime() < 0 || held.updateTime() < 0)
        return true;
    return candidate.updateTime() >= held.updateTime();
}

} // namespace

Intake::Intake(std::chrono::milliseconds hold, qsizetype slice)
    : m_hold(hold), m_slice(std::max<qsizetype>(slice, 1))
{
}

qsizetype Intake::heldCount() const
{
    qsizetype count = m_heldAt.size();
    for (const Pending& pending : m_pending)
        count +=
            pending.release ? pending.release->remaining() : pending.records.size() - pending.next;
    return count;
}

IntakeStep Intake::loaded(DocumentList records, TimePoint now)
{
    if (m_load != LoadPhase::Gathering && m_load != LoadPhase::Current) {
        qCWarning(lcRelay) << "intake: a first page refused: one has answered already";
        IntakeStep step = answer({});
        step.refused = true;
        return step;
    }
    m_load = m_load == LoadPhase::Current ? LoadPhase::Ready : LoadPhase::Listed;
    for (const Document& record : records)
        if (!isTaken(record))
            hold(record);
    DocumentList taken;
    if (m_load == LoadPhase::Ready && !m_scan) {
        finishLoad();
        work(now, taken);
    }
    return answer(std::move(taken));
}

IntakeStep Intake::listChanged(const DocumentList& list, const cloud::FollowChange& change,
                               TimePoint now)
{
    // A record deleted before it was taken is not taken. Removals first: a name that left and
    // is in the list again came back as a record written anew.
    // Only held records and a list being looked through care (a burst of 50,000 deletions
    // comes as one change).
    if (!m_heldAt.isEmpty() || m_scan) {
        for (const QString& name : change.removed) {
            const cloud::DocumentKey key = cloud::documentKeyOf(name);
            drop(key);
            if (m_scan)
                m_scan->since.insert(key);
        }
    }
    DocumentList taken;
    if (change.restarted) {
        // Every record of the list counts as new: looked through a slice at a time, the first
        // one now.
        m_catchingUp = true;
        m_currentDue = false;
        m_scan = Scan{list, std::max<qsizetype>(change.appendedFrom, 0), {}};
        work(now, taken);
        return answer(std::move(taken));
    }
    const auto take = [&](const Document& record) {
        consider(record, now, taken);
        if (m_scan)
            m_scan->since.insert({record});
    };
    for (qsizetype i = std::max<qsizetype>(change.appendedFrom, 0); i < list.size(); ++i)
        take(list.at(i));
    // A replaced record is new when it was deleted and written again meanwhile (a new creation
    // time), or when it was somehow never taken: taken now rather than lost.
    for (const qsizetype i : change.replaced)
        if (i >= 0 && i < list.size() && i < change.appendedFrom)
            take(list.at(i));
    return answer(std::move(taken));
}

bool Intake::isTaken(const Document& record) const
{
    if (m_taken.contains(keyOf(record)))
        return true;
    return std::any_of(m_pending.cbegin(), m_pending.cend(), [&](const Pending& pending) {
        return pending.release && pending.release->holds(record);
    });
}

void Intake::consider(const Document& record, TimePoint now, DocumentList& taken)
{
    if (isTaken(record))
        return;
    if (!loadTaken() || m_catchingUp || m_scan) {
        hold(record);
        if (loadTaken() && !m_deadline)
            m_deadline = now + m_hold;
        return;
    }
    m_taken.insert(keyOf(record));
    if (m_pending.empty()) {
        taken.append(record);
        return;
    }
    // Behind a release still going out.
    if (m_pending.back().release)
        m_pending.emplace_back();
    m_pending.back().records.append(record);
}

void Intake::hold(const Document& record)
{
    const cloud::DocumentKey key{record};
    if (qsizetype* held = m_heldAt.find(key)) {
        if (atLeastAsNew(record, m_held.at(*held)))
            m_held[*held] = record;
        return;
    }
    m_heldAt.insert(key, m_held.size());
    m_held.append(record);
}

void Intake::drop(const cloud::DocumentKey& key)
{
    if (const qsizetype* held = m_heldAt.find(key)) {
        m_held[*held] = Document();
        m_heldAt.remove(key);
    }
}

IntakeStep Intake::current(TimePoint now)
{
    if (m_scan) {
        m_currentDue = true;
        return answer({});
    }
    becameCurrent();
    DocumentList taken;
    work(now, taken);
    return answer(std::move(taken));
}

void Intake::becameCurrent()
{
    m_catchingUp = false;
    switch (m_load) {
    case LoadPhase::Gathering:
    case LoadPhase::Current:
        m_load = LoadPhase::Current;
        return;
    case LoadPhase::Listed:
    case LoadPhase::Ready:
        finishLoad();
        return;
    case LoadPhase::Releasing:
    case LoadPhase::Loaded:
        release();
        return;
    }
}

void Intake::finishLoad()
{
    // Whatever the listen is doing now, the whole gathered so far goes out, by time.
    m_loadSize = m_heldAt.size();
    const auto before = m_pending.size();
    release();
    m_load = m_pending.size() > before ? LoadPhase::Releasing : LoadPhase::Loaded;
    if (m_load == LoadPhase::Releasing)
        m_pending.back().isLoad = true;
}

void Intake::release()
{
    m_deadline.reset();
    if (!m_heldAt.isEmpty()) {
        Pending pending;
        pending.release.emplace(std::move(m_held), std::move(m_heldAt), m_slice);
        m_pending.push_back(std::move(pending));
    }
    m_held = {};
    m_heldAt = {};
}

IntakeStep Intake::reopening(TimePoint)
{
    m_catchingUp = true;
    m_currentDue = false; // the listen's current was the stream's that is going
    return answer({});
}

IntakeStep Intake::wake(TimePoint now)
{
    if (m_scan || !loadTaken() || !m_deadline || now < *m_deadline)
        return answer({});
    // The service is taking long to send the collection again (a large session): what was
    // held goes now, and from here on records are taken as they come.
    m_catchingUp = false;
    release();
    DocumentList taken;
    work(now, taken);
    return answer(std::move(taken));
}

IntakeStep Intake::proceed(TimePoint now)
{
    DocumentList taken;
    work(now, taken);
    return answer(std::move(taken));
}

void Intake::afterScan(TimePoint now)
{
    if (std::exchange(m_currentDue, false)) {
        becameCurrent();
    } else if (m_load == LoadPhase::Ready) {
        finishLoad();
    } else if (loadTaken() && m_deadline && now >= *m_deadline) {
        m_catchingUp = false;
        release();
    }
}

void Intake::work(TimePoint now, DocumentList& taken)
{
    qsizetype budget = m_slice;
    while (budget > 0) {
        if (!m_pending.empty()) {
            Pending& pending = m_pending.front();
            if (pending.release) {
                const qsizetype from = taken.size();
                budget -= pending.release->advance(budget, taken);
                for (qsizetype i = from; i < taken.size(); ++i)
                    m_taken.insert(keyOf(taken.at(i)));
                if (!pending.release->done())
                    continue;
            } else {
                const qsizetype end = std::min(pending.records.size(), pending.next + budget);
                budget -= std::max<qsizetype>(end - pending.next, 1);
                while (pending.next < end)
                    taken.append(std::move(pending.records[pending.next++]));
                if (pending.next < pending.records.size())
                    continue;
            }
            if (pending.isLoad)
                m_load = LoadPhase::Loaded;
            m_pending.pop_front();
            continue;
        }
        if (!m_scan)
            break;
        // While the list is looked through, every record found is held (the listen counts as
        // catching up), so nothing here is taken out of turn.
        const qsizetype end = std::min(m_scan->list.size(), m_scan->next + budget);
        budget -= std::max<qsizetype>(end - m_scan->next, 1);
        for (; m_scan->next < end; ++m_scan->next) {
            const Document& record = m_scan->list.at(m_scan->next);
            if (!m_scan->since.contains({record}))
                consider(record, now, taken);
        }
        if (m_scan->next >= m_scan->list.size()) {
            m_scan.reset();
            afterScan(now);
        }
    }
}

IntakeStep Intake::answer(DocumentList taken) const
{
    IntakeStep step;
    step.taken = std::move(taken);
    // While a list is looked through the hold waits for it (afterScan).
    if (!m_heldAt.isEmpty() && m_deadline && !m_scan)
        step.wakeAt = m_deadline;
    step.more = m_scan.has_value() || !m_pending.empty();
    return step;
}

} // namespace mivo::relay
