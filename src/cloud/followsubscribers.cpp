/*
 * Hands one listen's events to its subscribers and tracks for each how far it has been told. List
 * changes and the listen becoming current both lead to startIfDue(), so a subscriber's first
 * onData carries the whole list and later ones a change to it. Handlers may cancel subscriptions,
 * which is why the cancelled flag is tested again between two calls to the same subscriber.
 */
#include "followsubscribers.h"

namespace mivo::cloud
{

std::shared_ptr<FollowSubscriber> FollowSubscribers::add(FollowHandlers handlers)
{
    auto subscriber = std::make_shared<FollowSubscriber>();
    subscriber->handlers = std::move(handlers);
    m_subscribers.push_back(subscriber);
    return subscriber;
}

void FollowSubscribers::cancel(FollowSubscriber* subscriber)
{
    subscriber->cancelled = true;
    std::erase_if(m_subscribers, [subscriber](const auto& s) { return s.get() == subscriber; });
}

// Runs over a copy: handlers may add or cancel subscriptions. Each subscriber is held by the
// copy while its handler runs, so cancelling its own subscription is safe too.
template <typename Fn> void FollowSubscribers::forEach(const Fn& fn)
{
    const auto subscribers = m_subscribers;
    for (const auto& s : subscribers)
        if (!s->cancelled)
            fn(*s);
}

void FollowSubscribers::data(const DocumentList& list, const FollowChange& change)
{
    forEach([&](FollowSubscriber& s) {
        if (!s.started) {
            // One that waits for the listen to be current loses nothing by skipping the change:
            // the list it gets then already holds it.
            if (!s.startAtCurrent)
                startIfDue(s, list);
            return;
        }
        if (s.handlers.onData)
            s.handlers.onData(list, change);
    });
}

void FollowSubscribers::current(const DocumentList& list, int currentCount)
{
    forEach([&](FollowSubscriber& s) {
        s.startAtCurrent = false;
        startIfDue(s, list);
        tellCurrent(s, currentCount);
    });
}

void FollowSubscribers::catchUp(FollowSubscriber& subscriber, const DocumentList& list,
                                int currentCount)
{
    if (subscriber.cancelled)
        return;
    startIfDue(subscriber, list);
    if (currentCount > 0)
        tellCurrent(subscriber, currentCount);
}

void FollowSubscribers::serviceTime(qint64 time)
{
    forEach([&](FollowSubscriber& s) {
        if (s.handlers.onServiceTime)
            s.handlers.onServiceTime(time);
    });
}

void FollowSubscribers::interrupted(const CloudError& error)
{
    forEach([&](FollowSubscriber& s) {
        if (s.handlers.onInterrupted)
            s.handlers.onInterrupted(error);
    });
}

void FollowSubscribers::finish(const QList<CloudError>& errors)
{
    // Emptying the list first means that a subscription added by a handler during this run hears
    // nothing of this end.
    const auto subscribers = std::exchange(m_subscribers, {});
    for (const auto& s : subscribers) {
        for (const CloudError& e : errors)
            if (!s->cancelled && s->handlers.onError)
                s->handlers.onError(e);
        if (!s->cancelled && s->handlers.onFinished)
            s->handlers.onFinished();
    }
}

void FollowSubscribers::startIfDue(FollowSubscriber& s, const DocumentList& list)
{
    if (s.started || s.cancelled || list.isEmpty())
        return;
    // Set before the handler runs, so that a call back into this class cannot hand out the first
    // list twice.
    s.started = true;
    if (s.handlers.onData)
        s.handlers.onData(list, FollowChange{true, 0, {}, {}});
}

void FollowSubscribers::tellCurrent(FollowSubscriber& s, int currentCount)
{
    // A late joiner told of count 2 by catchUp() is passed over by a current() run for 2 and told
    // again at 3.
    if (s.cancelled || s.toldCurrent == currentCount)
        return;
    s.toldCurrent = currentCount;
    if (s.handlers.onCurrent)
        s.handlers.onCurrent();
}

} // namespace mivo::cloud
