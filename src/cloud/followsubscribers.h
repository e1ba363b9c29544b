#pragma once

#include "cloudclient.h"

#include <memory>
#include <vector>

namespace mivo::cloud
{

/// One subscriber of a listen and what it has been told. Shared with its Subscription, so that a
/// cancel holds at once, also in a run through the subscribers that has already begun.
struct FollowSubscriber {
    FollowHandlers handlers;
    bool cancelled = false;
    bool started = false; ///< has had its first list
    /// Gets its first list only once the listen is current: the list so far may be out of date
    /// (a listen resumed from an earlier one's position).
    bool startAtCurrent = false;
    int toldCurrent = 0;  ///< the listen's current count when it was last told so
};

/// The subscribers of one listen: hands each event to every subscriber not cancelled by its
/// turn, and gives each its own first list. Any handler may cancel any subscription; the owner
/// keeps itself and the list alive while a run lasts.
class FollowSubscribers
{
public:
    std::shared_ptr<FollowSubscriber> add(FollowHandlers handlers);
    /// The subscriber is not called again, and leaves.
    void cancel(FollowSubscriber* subscriber);
    bool isEmpty() const { return m_subscribers.empty(); }

    /// The list changed. A subscriber that has had no list yet gets all of it as its first.
    void data(const DocumentList& list, const FollowChange& change);
    /// The listen is current for the `currentCount`th time.
    void current(const DocumentList& list, int currentCount);
    /// A late joiner's first turn: the list so far, then whether the listen is current
    /// (`currentCount` 0: it is not).
    void catchUp(FollowSubscriber& subscriber, const DocumentList& list, int currentCount);
    void interrupted(const CloudError& error);
    void serviceTime(qint64 time);
    /// The end: every subscriber gets each error, then onFinished, and leaves.
    void finish(const QList<CloudError>& errors);

private:
    template <typename Fn> void forEach(const Fn& fn);
    void startIfDue(FollowSubscriber& subscriber, const DocumentList& list);
    void tellCurrent(FollowSubscriber& subscriber, int currentCount);

    std::vector<std::shared_ptr<FollowSubscriber>> m_subscribers;
};

} // namespace mivo::cloud
