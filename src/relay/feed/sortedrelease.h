#pragma once

#include <document.h>
#include <steadyhash.h>

#include <vector>

namespace mivo::relay
{

/// Held records on their way out by time, smallest first; records without an integer time go
/// last, in the order they came. However many there are, they go a slice at a time: first the
/// records are sorted in short runs, then the runs are merged as records are asked for, so no
/// step looks at more than a run's worth of them.
class SortedRelease
{
public:
    /// `records` in the order they came (a null record was dropped); `at` gives the position
    /// of each of the others by id. `run`: records sorted per unit of work.
    SortedRelease(cloud::DocumentList records, cloud::SteadyHash<cloud::DocumentKey, qsizetype> at,
                  qsizetype run);

    /// Records not handed out yet.
    qsizetype remaining() const { return m_at.size(); }
    /// Everything has gone out, and what held it has been let go of.
    bool done() const { return m_at.isEmpty() && m_records.isEmpty() && m_atLetGo; }
    /// Whether this version of the record (its id and creation time) is still to go out here.
    bool holds(const cloud::Document& record) const;
    /// Does up to `work` units of work (sorting a record or handing one out is a unit), at
    /// least one; appends what goes out to `out`. Returns the units done.
    qsizetype advance(qsizetype work, cloud::DocumentList& out);

private:
    struct Key {
        qint64 time;
        quint32 position; ///< in m_records: the order they came
        bool timed;
    };
    static bool before(const Key& a, const Key& b);
    qsizetype sortRun();
    void startMerge();
    qsizetype handOut(qsizetype count, cloud::DocumentList& out);
    qsizetype letGo(qsizetype work);

    cloud::DocumentList m_records;
    cloud::SteadyHash<cloud::DocumentKey, qsizetype> m_at; ///< of those not handed out yet
    qsizetype m_run;
    qsizetype m_keyed = 0;   ///< records [0, m_keyed) are in sorted runs
    std::vector<Key> m_keys; ///< runs one after the other, each sorted
    std::vector<qsizetype> m_runEnds;
    /// The merge: each run's next key, the smallest on top. The key is copied in, so that the
    /// heap's comparisons stay within the heap.
    struct Cursor {
        Key key;
        qsizetype next; ///< in m_keys
        qsizetype end;
    };
    static bool later(const Cursor& a, const Cursor& b) { return before(b.key, a.key); }
    std::vector<Cursor> m_heap;
    bool m_merging = false;
    bool m_atLetGo = false; ///< m_at's room freed
};

} // namespace mivo::relay
