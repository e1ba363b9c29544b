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
    /// `records` in the order they came (a record with an empty name was dropped); `at` names
    /// the position of each of the others. `run`: records sorted per unit of work.
    SortedRelease(cloud::DocumentList records, cloud::SteadyHash<QString, qsizetype> at,
                  qsizetype run);

    /// Records not handed out yet.
    qsizetype remaining() const { return m_at.size(); }
    bool done() const { return m_at.isEmpty(); }
    /// Whether this version of the record (its name and creation time) is still to go out here.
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

    cloud::DocumentList m_records;
    cloud::SteadyHash<QString, qsizetype> m_at; ///< of those not handed out yet
    qsizetype m_run;
    qsizetype m_keyed = 0;   ///< records [0, m_keyed) are in sorted runs
    std::vector<Key> m_keys; ///< runs one after the other, each sorted
    std::vector<qsizetype> m_runEnds;
    /// The merge: each run's next key (as an index into m_keys), the smallest on top.
    struct Cursor {
        qsizetype next;
        qsizetype end;
    };
    std::vector<Cursor> m_heap;
    bool m_merging = false;
};

} // namespace mivo::relay
