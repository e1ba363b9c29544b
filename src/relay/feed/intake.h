#pragma once

#include "feed/sortedrelease.h"

#include <cloudclient.h>
#include <steadyhash.h>

#include <QSet>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace mivo::relay
{

/// What one input to the Intake decided: the records to take now, in this order, and when the
/// intake wants to be woken (wake()) if nothing else happens before.
struct IntakeStep {
    cloud::DocumentList taken;
    std::optional<std::chrono::steady_clock::time_point> wakeAt;
    /// Work is left over (a large release, a long list to look through): proceed() takes it on,
    /// a slice at a time, on later turns of the event loop.
    bool more = false;
    /// The event was not allowed where the intake was (a second first page); nothing changed.
    bool refused = false;
};

/// The single place that decides which of a session's records are taken, in which order, and
/// that each is taken once. Pure: it is fed the initial load, the live list's changes and the
/// listen's milestones, is told the time, and answers; timers and the cloud are its owner's.
///
/// Rules:
/// - A record is known by its document name and its creation time, and taken at most once,
///   whatever the live list does (removals, replacements, renewals, reconnects, a list that
///   starts over). A record deleted and written anew under the same name is a new record; one
///   merely changed is not. Records without a creation time are known by their name alone.
/// - The initial load is the first page of the collection together with everything the live
///   list brings until it has been current once. It is taken as one whole, sorted by time
///   (records without an integer time last), each record once in the newest version received, and
///   only when both the page has answered and the listen has been current. A listen that is
///   interrupted before that is waited for: the reopened listen sends the rest and says when
///   it is current, so the whole still goes out in time order.
/// - After the load, each new record of the live list is taken as it comes, except while the
///   listen catches up (a list that starts over, a renewal, a reconnect): then the service
///   sends what it missed in its own order, so new records are held and taken sorted by time
///   once the listen is current, or once the first of them has been held for `hold`.
/// - A record deleted before it is taken is not taken; once a release has begun to go out, it
///   goes out whole.
///
/// No answer does more than about `slice` records' worth of work. A release larger than that
/// (a session of a million records) goes out over several answers: the owner calls proceed()
/// while an answer says `more`, and records taken meanwhile follow the release. A list that
/// starts over is looked through a slice at a time as well; until it has been, the listen
/// counts as catching up, so being current or the hold's end take effect once it has been.
class Intake
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit Intake(std::chrono::milliseconds hold = std::chrono::milliseconds(500),
                    qsizetype slice = 256);

    /// The first page of the collection answered with these records (in the service's order).
    IntakeStep loaded(cloud::DocumentList records, TimePoint now);
    /// One event of the live list.
    IntakeStep listChanged(const cloud::DocumentList& list, const cloud::FollowChange& change,
                           TimePoint now);
    /// The listen has caught up with the service.
    IntakeStep current(TimePoint now);
    /// The listen broke and reopens, or its stream is being renewed: what it sends next until
    /// it is current again is what it missed meanwhile.
    IntakeStep reopening(TimePoint now);
    /// The time asked for by the last wakeAt has come (or any later one).
    IntakeStep wake(TimePoint now);
    /// The next slice of the work left over.
    IntakeStep proceed(TimePoint now);

    /// Where the initial load is. Gathering: neither the first page nor the listen's being
    /// current yet; Listed: the page has answered; Current: the listen has been current;
    /// Ready: both, and a list that starts over is looked through first; Releasing: taken as
    /// one whole, part of it still going out; Loaded: all of it gone out. A first page that
    /// answers again once Listed is refused.
    enum class LoadPhase { Gathering, Listed, Current, Ready, Releasing, Loaded };
    LoadPhase loadPhase() const { return m_load; }

    /// The initial load has been taken, all of it.
    bool isLoaded() const { return m_load == LoadPhase::Loaded; }
    /// The initial load's records: those gathered so far, then all of them.
    qsizetype loadCount() const { return loadTaken() ? m_loadSize : heldCount(); }
    bool catchingUp() const { return m_catchingUp || m_scan.has_value(); }
    /// Records received but not handed out yet (held, or waiting behind a release going out); while
    /// the initial load is under way, the records it has gathered so far.
    qsizetype heldCount() const;
    qsizetype takenCount() const { return m_taken.size(); }

private:
    /// Document id and creation time (-1 when unknown).
    using Key = std::pair<cloud::DocumentKey, qint64>;
    static Key keyOf(const cloud::Document& record) { return {{record}, record.createTime()}; }

    /// Records decided on and waiting to go out, in this order: a release by time, or records
    /// taken as they came.
    struct Pending {
        std::optional<SortedRelease> release;
        cloud::DocumentList records; ///< without a release
        qsizetype next = 0;
        bool isLoad = false;
    };
    /// A list that started over, being looked through.
    struct Scan {
        cloud::DocumentList list;
        qsizetype next = 0;
        QSet<cloud::DocumentKey> since; ///< told of by the live list since: stale entries here
    };

    bool loadTaken() const { return m_load == LoadPhase::Releasing || m_load == LoadPhase::Loaded; }
    bool isTaken(const cloud::Document& record) const;
    void consider(const cloud::Document& record, TimePoint now, cloud::DocumentList& taken);
    void hold(const cloud::Document& record);
    void drop(const cloud::DocumentKey& key);
    void finishLoad();
    void release();
    void becameCurrent();
    void afterScan(TimePoint now);
    /// Works on what is left over, `slice` units at most, appending what goes out to `taken`.
    void work(TimePoint now, cloud::DocumentList& taken);
    IntakeStep answer(cloud::DocumentList taken) const;

    std::chrono::milliseconds m_hold;
    qsizetype m_slice;
    LoadPhase m_load = LoadPhase::Gathering;
    qsizetype m_loadSize = 0;
    bool m_catchingUp = false;
    bool m_currentDue = false; ///< the listen became current while a list was looked through
    std::optional<TimePoint> m_deadline; ///< when the held records go, if not current before
    cloud::SteadySet<Key> m_taken;
    cloud::DocumentList m_held; ///< in the order they came; a dropped one is a null document
    cloud::SteadyHash<cloud::DocumentKey, qsizetype> m_heldAt; ///< by id: position in m_held
    std::deque<Pending> m_pending;
    std::optional<Scan> m_scan;
};

} // namespace mivo::relay
