#include "collectionlisten.h"

#include "firestore.h"
#include "grpcadapter.h"
#include "listendecode.h"
#include "logging.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// The listen's Listen call: opened with a fresh id token, its messages decoded on gRPC's thread
// and taken on the event loop a slice at a time.

namespace mivo::cloud
{

namespace v1 = google::firestore::v1;
using namespace grpcadapter;

namespace
{

constexpr int listenTargetId = 1;

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// How long one turn of the event loop spends on a listen's messages; the rest waits for the next
// turn, so that a burst (the replay of a large session, a mass deletion, what piled up while the
// loop was busy) never holds the loop for long.
constexpr std::chrono::milliseconds sliceBudget{8};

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

} // namespace mivo::cloud
