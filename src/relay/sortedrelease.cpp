/*
 * Hands out a batch of records by time in slices. Successive advance() calls first turn the
 * records into sorted runs of small keys, then merge the runs through a heap, moving each record
 * out as its key comes up. None goes out before the last run is sorted, since that run may hold
 * the smallest time. The name index shrinks with each record handed out and so decides when the
 * work is done.
 */
#include "sortedrelease.h"

#include "lines.h"

#include <algorithm>

namespace mivo::relay
{

using cloud::Document;
using cloud::DocumentList;

SortedRelease::SortedRelease(DocumentList records, cloud::SteadyHash<QString, qsizetype> at,
                             qsizetype run)
    : m_records(std::move(records)), m_at(std::move(at)), m_run(std::max<qsizetype>(run, 1))
{
    m_keys.reserve(std::size_t(m_at.size()));
}

bool SortedRelease::holds(const Document& record) const
{
    const qsizetype* position = m_at.find(record.name);
    return position && m_records.at(*position).createTime == record.createTime;
}

bool SortedRelease::before(const Key& a, const Key& b)
{
    if (a.timed != b.timed)
        return a.timed;
    if (a.timed && a.time != b.time)
        return a.time < b.time;
    // std::sort is not stable, so the position is what keeps records of equal time in the order
    // they came.
    return a.position < b.position;
}

qsizetype SortedRelease::advance(qsizetype work, DocumentList& out)
{
    qsizetype done = 0;
    while (done < work && !this->done()) {
        if (m_keyed < m_records.size()) {
            // A run is sorted whole, so `work` may be exceeded: with 10 records, runs of 4 and
            // work 5, two runs are sorted and 8 is returned.
            done += sortRun();
            continue;
        }
        if (!m_merging)
            startMerge();
        done += handOut(work - done, out);
    }
    return std::max<qsizetype>(done, 1);
}

qsizetype SortedRelease::sortRun()
{
    const qsizetype end = std::min(m_keyed + m_run, m_records.size());
    const auto first = m_keys.size();
    for (qsizetype i = m_keyed; i < end; ++i) {
        const Document& record = m_records.at(i);
        if (record.name.isEmpty())
            continue; // dropped
        const std::optional<qint64> time = integerTime(record);
        m_keys.push_back({time.value_or(0), quint32(i), time.has_value()});
    }
    std::sort(m_keys.begin() + qsizetype(first), m_keys.end(), before);
    // A run whose records were all dropped adds no end: each cursor must start on a key, as the
    // heap's order reads it.
    if (m_keys.size() > first)
        m_runEnds.push_back(qsizetype(m_keys.size()));
    const qsizetype sorted = end - m_keyed;
    m_keyed = end;
    return sorted;
}

void SortedRelease::startMerge()
{
    m_merging = true;
    qsizetype begin = 0;
    for (const qsizetype end : m_runEnds) {
        m_heap.push_back({begin, end});
        begin = end;
    }
    m_runEnds = {};
    const auto later = [this](const Cursor& a, const Cursor& b) {
        // Arguments swapped: the standard heap keeps its largest on top, and here the smallest key
        // must be there.
        return before(m_keys[std::size_t(b.next)], m_keys[std::size_t(a.next)]);
    };
    std::make_heap(m_heap.begin(), m_heap.end(), later);
}

qsizetype SortedRelease::handOut(qsizetype count, DocumentList& out)
{
    const auto later = [this](const Cursor& a, const Cursor& b) {
        return before(m_keys[std::size_t(b.next)], m_keys[std::size_t(a.next)]);
    };
    qsizetype done = 0;
    while (done < count && !m_heap.empty()) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        Cursor& cursor = m_heap.back();
        Document& record = m_records[m_keys[std::size_t(cursor.next)].position];
        // Done before the move, while the name is still intact; from here holds() no longer finds
        // the record.
        m_at.remove(record.name);
        out.append(std::move(record));
        ++done;
        if (++cursor.next < cursor.end)
            std::push_heap(m_heap.begin(), m_heap.end(), later);
        else
            m_heap.pop_back();
    }
    if (m_heap.empty()) {
        // What is left is moved-from records and sorted keys: cheap to let go of, at once.
        m_at.clear();
        m_records = {};
        m_keys = {};
    }
    return std::max<qsizetype>(done, 1);
}

} // namespace mivo::relay
