#include "collectionlisten.h"

#include "firestore.h"
#include "grpcstatus.h"
#include "logging.h"

#include <chrono>
#include <utility>

// The listen's subscribers, and what it does with the steps its ListenState gives; the call
// itself is in listencall.cpp.

namespace mivo::cloud
{

namespace
{

using grpcstatus::unavailable;

class FollowSubscription final : public Subscription
{
public:
    FollowSubscription(std::weak_ptr<CollectionListen> listen,
                       std::shared_ptr<FollowSubscriber> subscriber)
        : m_listen(std::move(listen)), m_subscriber(std::move(subscriber))
    {
    }
    ~FollowSubscription() override { cancel(); }

    void cancel() override
    {
        if (!m_subscriber)
            return;
        m_subscriber->cancelled = true; // holds even when the listen has let go of it already
        if (auto listen = m_listen.lock())
            listen->unsubscribe(m_subscriber.get());
        m_listen.reset();
        m_subscriber.reset();
    }
    void renew(std::chrono::milliseconds tokenLifetime) override
    {
        if (!m_subscriber || m_subscriber->cancelled)
            return;
        if (auto listen = m_listen.lock())
            listen->renew(tokenLifetime);
    }

private:
    std::weak_ptr<CollectionListen> m_listen;
    std::shared_ptr<FollowSubscriber> m_subscriber;
};

} // namespace

CollectionListen::CollectionListen(Firestore& owner, QString path, ListenState position)
    : m_owner(&owner), m_path(std::move(path)), m_state(std::move(position))
{
    m_reopenTimer.setSingleShot(true);
    QObject::connect(&m_reopenTimer, &QTimer::timeout, &owner, [this] { open(m_refreshFirst); });
    m_stallTimer.setSingleShot(true);
    QObject::connect(&m_stallTimer, &QTimer::timeout, &owner, [this] { stalled(); });
}

CollectionListen::~CollectionListen()
{
    cancelCall();
}

std::unique_ptr<Subscription> CollectionListen::subscribe(FollowHandlers handlers)
{
    auto subscriber = m_subscribers.add(std::move(handlers));
    const bool resumed = !m_running; // from an earlier listen's position, if there is one
    if (!m_running) {
        m_running = true;
        open(false);
    }
    if (resumed && m_state.list().size() > 0) {
        // What the earlier listen knew may be out of date (documents deleted meanwhile, a
        // cleared session): the subscriber's first list is the one the service has brought up
        // to date.
        subscriber->startAtCurrent = true;
    } else if (m_state.list().size() > 0 || m_state.current()) {
        // On a later turn, like every event.
        QMetaObject::invokeMethod(
            m_owner,
            [weak = weak_from_this(), sub = std::weak_ptr(subscriber)] {
                const auto self = weak.lock();
                const auto subscriber = sub.lock();
                if (self && subscriber)
                    self->catchUp(*subscriber);
            },
            Qt::QueuedConnection);
    }
    if (resumed && m_state.list().size() > 0)
        qCDebug(lcCloud) << "listen" << m_path << "resumes with" << m_state.list().size()
                         << "documents known";
    return std::make_unique<FollowSubscription>(weak_from_this(), std::move(subscriber));
}

void CollectionListen::unsubscribe(FollowSubscriber* subscriber)
{
    m_subscribers.cancel(subscriber);
    if (m_subscribers.isEmpty())
        stop();
}

void CollectionListen::renew(std::chrono::milliseconds tokenLifetime)
{
    if (!m_running)
        return;
    m_tokenLifetime = std::chrono::ceil<std::chrono::seconds>(tokenLifetime);
    // A reopen after a failure keeps its delay (the quota's included): it opens the new stream.
    if (m_reopenTimer.isActive())
        return;
    qCDebug(lcCloud) << "listen" << m_path << "renewed";
    open(false);
}

void CollectionListen::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_reopenTimer.stop();
    m_removedUntold.clear();
    cancelCall();
    if (m_owner)
        m_owner->forgetListen(m_path, this, m_state);
}

void CollectionListen::received(ListenEvent event)
{
    // The target's acknowledgement and removal only: the rest comes with every write.
    if (event.kind == ListenEvent::Kind::Target &&
        (event.targetChange == ListenEvent::TargetChange::Add ||
         event.targetChange == ListenEvent::TargetChange::Remove))
        qCDebug(lcCloud) << "listen" << m_path << "target change" << int(event.targetChange)
                         << "with" << m_state.list().size() << "documents";
    if (event.readTime >= 0) {
        const auto self = shared_from_this(); // a handler may cancel the last subscription
        m_subscribers.serviceTime(event.readTime);
        if (!m_running)
            return;
    }
    const ListenStep step = m_state.received(std::move(event));
    // A stream that has not caught up yet and stays silent is as good as broken (seen with the
    // emulator after a cut: the target is acknowledged, then nothing comes).
    if (m_state.current())
        m_stallTimer.stop();
    else
        m_stallTimer.start(m_owner->m_stallTimeout);
    apply(step);
}

void CollectionListen::ended(const CloudError& status)
{
    m_context.reset();
    m_owner->noteStatus(status.grpcStatus);
    apply(m_state.ended(status));
}

void CollectionListen::stalled()
{
    qCDebug(lcCloud) << "listen" << m_path << "stopped answering before it caught up";
    m_owner->noteStatus(unavailable);
    apply(
        m_state.failed({QStringLiteral("UNAVAILABLE: the listen stopped answering"), unavailable}));
}

void CollectionListen::apply(const ListenStep& step)
{
    const auto self = shared_from_this(); // a handler may cancel the last subscription
    const bool quiet =
        !step.caughtUp && !step.interrupted && step.then == ListenStep::Then::Continue;
    if (quiet && !step.change)
        return; // nothing to tell (a new resume token, say): removals wait for the burst's end
    const bool removalOnly = quiet && !step.change->restarted &&
                             step.change->replaced.isEmpty() &&
                             step.change->appendedFrom == m_state.list().size();
    if (removalOnly) {
        m_removedUntold += step.change->removed;
        return;
    }
    tellRemovals();
    const DocumentList& list = m_state.list().documents();
    if (step.change)
        m_subscribers.data(list, *step.change);
    if (step.caughtUp && m_running)
        m_subscribers.current(list, m_state.currentCount());
    if (step.then != ListenStep::Then::Continue)
        cancelCall();
    if (step.interrupted) {
        qCDebug(lcCloud) << "listen" << m_path << "interrupted:" << step.interrupted->text;
        if (m_running)
            m_subscribers.interrupted(*step.interrupted);
    }
    if (!m_running)
        return;
    switch (step.then) {
    case ListenStep::Then::Continue:
        break;
    case ListenStep::Then::Reopen:
        qCDebug(lcCloud) << "listen" << m_path << "opening again";
        open(step.refreshToken);
        break;
    case ListenStep::Then::ReopenLater:
        m_refreshFirst = step.refreshToken;
        m_reopenTimer.start(step.delay);
        break;
    case ListenStep::Then::Finish:
        qCDebug(lcCloud) << "listen" << m_path << "gives up after" << step.errors.size()
                         << "errors";
        stop();
        m_subscribers.finish(step.errors);
        break;
    }
}

void CollectionListen::tellRemovals()
{
    if (m_removedUntold.isEmpty())
        return;
    const auto self = shared_from_this();
    FollowChange change;
    change.appendedFrom = m_state.list().size();
    change.removed = std::exchange(m_removedUntold, {});
    if (m_running)
        m_subscribers.data(m_state.list().documents(), change);
}

void CollectionListen::catchUp(FollowSubscriber& subscriber)
{
    const auto self = shared_from_this();
    tellRemovals();
    m_subscribers.catchUp(subscriber, m_state.list().documents(),
                          m_state.current() ? m_state.currentCount() : 0);
}

} // namespace mivo::cloud
