#include "feed/sortedrelease.h"

#include "lines.h"

#include <algorithm>

namespace mivo::relay
{

using cloud::Document;
using cloud::DocumentList;

namespace
{
// Records let go of in one unit of work once they have gone out, and how many at most are let
// go of with the last one out; the units of work one table of the index by name counts for.
constexpr qsizetype perUnit = 64;
constexpr qsizetype letGoAtOnce = 4096;
constexpr qsizetype unitsPerTable = 32;
} // namespace

SortedRelease::SortedRelease(DocumentList records, cloud::SteadyHash<cloud::DocumentKey, qsizetype> at,
                             qsizetype run)
    : m_records(std::move(records)), m_at(std::move(at)), m_run(std::max<qsizetype>(run, 1))
{
    m_keys.reserve(std::size_t(m_at.size()));
}

bool SortedRelease::holds(const Document& record) const
{
    const qsizetype* position = m_at.find({record});
    return position && m_records.at(*position).createTime() == record.createTime();
}

bool SortedRelease::before(const Key& a, const Key& b)
{
    if (a.timed != b.timed)
        return a.timed;
    if (a.timed && a.time != b.time)
        return a.time < b.time;
    return a.position < b.position;
}

qsizetype SortedRelease::advance(qsizetype work, DocumentList& out)
{
    qsizetype done = 0;
    while (done < work && !this->done()) {
        if (m_at.isEmpty()) {
            done += letGo(work - done);
            continue;
        }
        if (m_keyed < m_records.size()) {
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
        if (record.isNull())
            continue; // dropped
        const std::optional<qint64> time = integerTime(record);
        m_keys.push_back({time.value_or(0), quint32(i), time.has_value()});
    }
    std::sort(m_keys.begin() + qsizetype(first), m_keys.end(), before);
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
        m_heap.push_back({m_keys[std::size_t(begin)], begin, end});
        begin = end;
    }
    m_runEnds = {};
    std::make_heap(m_heap.begin(), m_heap.end(), later);
}

qsizetype SortedRelease::handOut(qsizetype count, DocumentList& out)
{
    qsizetype done = 0;
    while (done < count && !m_heap.empty()) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        Cursor& cursor = m_heap.back();
        Document& record = m_records[cursor.key.position];
        m_at.remove({record});
        out.append(std::move(record));
        ++done;
        if (++cursor.next < cursor.end) {
            cursor.key = m_keys[std::size_t(cursor.next)];
            std::push_heap(m_heap.begin(), m_heap.end(), later);
        } else {
            m_heap.pop_back();
        }
    }
    if (m_heap.empty()) {
        m_keys = {};
        if (m_records.size() <= letGoAtOnce) {
            // A small release: its room goes at once.
            m_records = {};
            m_at.clear();
            m_atLetGo = true;
        }
    }
    return std::max<qsizetype>(done, 1);
}

qsizetype SortedRelease::letGo(qsizetype work)
{
    // The index by name is empty, but keeps the room of the largest it was; the records left
    // are moved from (or were dropped). Cheap each, but for a million records all of it takes
    // longer than a turn of the loop should.
    work = std::max<qsizetype>(work, 1);
    if (!m_atLetGo) {
        const qsizetype tables = std::max<qsizetype>(work / unitsPerTable, 1);
        m_atLetGo = m_at.letGo(tables);
        return tables * unitsPerTable;
    }
    const qsizetype count = std::min(m_records.size(), work * perUnit);
    m_records.resize(m_records.size() - count);
    if (m_records.isEmpty())
        m_records = {};
    return std::max<qsizetype>(count / perUnit, 1);
}

} // namespace mivo::relay
