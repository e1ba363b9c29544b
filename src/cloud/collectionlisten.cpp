#include "collectionlisten.h"

#include "firestore.h"
#include "grpcadapter.h"
#include "grpcstatus.h"
#include "listendecode.h"
#include "logging.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace mivo::cloud
{

namespace v1 = google::firestore::v1;
using namespace grpcadapter;

namespace
{

constexpr int listenTargetId = 1;
using grpcstatus::unavailable;

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// How long one turn of the event loop spends on a listen's messages; the rest waits for the next
// turn, so that a burst (the replay of a large session, a mass deletion, what piled up while the
// loop was busy) never holds the loop for long.
constexpr std::chrono::milliseconds sliceBudget{8};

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

// The messages of one call on their way to the event loop, and then its end, in the order they
// came. One queued call takes what has arrived, as much as fits in a slice of the loop's time,
// and leaves the rest in front of anything that comes later.
struct ListenInbox {
    std::mutex mutex;
    std::deque<ListenEvent> events;
    std::optional<CloudError> end; ///< the call has ended; told after every message
    bool drainPosted = false;
    quint64 generation = 0;
    std::shared_ptr<Mailbox> mailbox;
    std::weak_ptr<CollectionListen> listen;

    /// With the mutex held: makes sure a drain is on its way to the loop.
    void postDrain(const std::shared_ptr<ListenInbox>& self)
    {
        if (std::exchange(drainPosted, true))
            return;
        mailbox->post([self] {
            if (const auto listen = self->listen.lock())
                listen->drain(self);
        });
    }
};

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

void CollectionListen::cancelCall()
{
    m_stallTimer.stop();
    ++m_generation;
    if (m_context)
        m_context->TryCancel();
    m_context.reset();
}

void CollectionListen::open(bool refreshFirst)
{
    if (!m_running || !m_owner)
        return;
    cancelCall();
    m_state.setBackoff(m_owner->m_backoff);
    m_state.open();
    const quint64 generation = m_generation;
    auto withToken = [weak = weak_from_this(), generation](Result<QString> token) {
        auto self = weak.lock();
        if (!self || self->m_generation != generation || !self->m_running)
            return;
        if (!token)
            return self->apply(self->m_state.failed(token.error()));
        self->startCall(*token);
    };
    const std::chrono::seconds lifetime = std::exchange(m_tokenLifetime, {});
    if (refreshFirst)
        m_owner->m_auth.refreshIdToken(m_owner, std::move(withToken));
    else if (lifetime.count() > 0)
        m_owner->m_auth.idTokenLasting(lifetime, m_owner, std::move(withToken));
    else
        m_owner->m_auth.idToken(m_owner, std::move(withToken));
}

void CollectionListen::startCall(const QString& idToken)
{
    const QString parentPath = m_path.section(u'/', 0, -2);
    const QString root = m_owner->documentsRoot();
    v1::ListenRequest request;
    request.set_database(utf8(m_owner->m_database));
    v1::Target* target = request.mutable_add_target();
    target->set_target_id(listenTargetId);
    v1::Target::QueryTarget* query = target->mutable_query();
    query->set_parent(utf8(parentPath.isEmpty() ? root : root + u'/' + parentPath));
    query->mutable_structured_query()->add_from()->set_collection_id(
        utf8(m_path.section(u'/', -1)));
    const QByteArray resumeToken = m_state.resumeToken();
    if (!resumeToken.isEmpty())
        target->set_resume_token(resumeToken.toStdString());
    qCDebug(lcCloud) << "listen" << m_path << "opening"
                     << (resumeToken.isEmpty() ? "afresh" : "with resume token");

    m_context = makeContext({utf8(idToken), utf8(m_owner->m_database)}, 0);
    auto inbox = std::make_shared<ListenInbox>();
    inbox->generation = m_generation;
    inbox->mailbox = m_owner->m_mailbox;
    inbox->listen = weak_from_this();
    ListenHandlers handlers;
    handlers.onMessage = [inbox](v1::ListenResponse& response) {
        ListenEvent event = decodeListenResponse(response, listenTargetId);
        std::lock_guard lock(inbox->mutex);
        inbox->events.push_back(std::move(event));
        inbox->postDrain(inbox);
    };
    handlers.onDone = [inbox](const grpc::Status& status) {
        CloudError error = toError(status);
        std::lock_guard lock(inbox->mutex);
        inbox->end = std::move(error);
        inbox->postDrain(inbox);
    };
    m_stallTimer.start(m_owner->m_stallTimeout);
    startListen(m_owner->m_calls, m_owner->channel(), m_context, std::move(request),
                std::move(handlers));
}

void CollectionListen::drain(const std::shared_ptr<ListenInbox>& inbox)
{
    // Dropping the places of removed documents moves the documents after them: in a list of a
    // million, a pass longer than a turn of the loop should take. After a burst it goes a slice
    // at a time, before the burst's removals are told.
    constexpr qsizetype placesAtATime = 4096;
    const auto self = shared_from_this(); // a handler may cancel the last subscription
    const auto deadline = std::chrono::steady_clock::now() + sliceBudget;
    for (;;) {
        std::optional<ListenEvent> event;
        std::optional<CloudError> end;
        bool compact = false;
        {
            std::lock_guard lock(inbox->mutex);
            if (inbox->generation != m_generation) {
                // Reopened or stopped meanwhile: what is left belongs to the old call.
                inbox->events.clear();
                inbox->end.reset();
                inbox->drainPosted = false;
                return;
            }
            const bool sliceUsed = std::chrono::steady_clock::now() >= deadline;
            compact = inbox->events.empty() && !inbox->end && !m_removedUntold.isEmpty() &&
                      m_state.list().hasRemoved();
            if ((!inbox->events.empty() || compact) && sliceUsed) {
                // The rest on a later turn. Removals stay untold until the burst is over or
                // anything else changes.
                inbox->drainPosted = false;
                inbox->postDrain(inbox);
                return;
            }
            if (!inbox->events.empty()) {
                event = std::move(inbox->events.front());
                inbox->events.pop_front();
            } else if (!compact) {
                end = std::exchange(inbox->end, std::nullopt);
                inbox->drainPosted = false;
            }
        }
        if (event) {
            received(std::move(*event));
        } else if (compact) {
            m_state.list().compact(placesAtATime);
        } else {
            if (end)
                ended(*end);
            else
                tellRemovals(); // the burst's removals, in one change
            return;
        }
    }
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
