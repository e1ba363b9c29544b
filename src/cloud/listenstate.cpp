#include "listenstate.h"

#include "grpcstatus.h"

#include <QRandomGenerator>

namespace mivo::cloud
{

namespace
{

using namespace grpcstatus;

using Kind = ListenEvent::Kind;
using TargetChange = ListenEvent::TargetChange;

} // namespace

ListenState::ListenState(BackoffPolicy backoff)
    : m_policy(backoff), m_backoff(backoff),
      m_random([] { return QRandomGenerator::global()->generateDouble(); })
{
}

QByteArray ListenState::open()
{
    m_current = false;
    m_list.cancelResync(); // a resend cut short starts over on the new stream
    if (m_resumeToken.isEmpty() && m_list.size() > 0)
        m_list.beginResync();
    return m_resumeToken;
}

ListenStep ListenState::received(ListenEvent event)
{
    // Any answer but the target's acknowledgement or removal shows a healthy stream.
    if (event.kind != Kind::Target ||
        (event.targetChange != TargetChange::Add && event.targetChange != TargetChange::Remove)) {
        m_errors.clear();
        m_backoff.setPolicy(m_policy);
    }

    ListenStep step;
    switch (event.kind) {
    case Kind::Target:
        return targetChanged(event);
    case Kind::Change: {
        // A document sent again unchanged (the emulator resends everything after each write)
        // makes no event.
        const DocumentKey key{event.document};
        const auto upserted = m_list.upsert(std::move(event.document), event.version);
        if (upserted == FollowList::Upsert::Unchanged)
            break;
        FollowChange change;
        change.appendedFrom = m_list.size();
        if (upserted == FollowList::Upsert::Appended)
            --change.appendedFrom;
        else
            change.replaced = {m_list.indexOf(key)};
        step.change = std::move(change);
        break;
    }
    case Kind::Removal:
        if (m_list.remove(event.name)) {
            FollowChange change;
            change.appendedFrom = m_list.size();
            change.removed = {event.name};
            step.change = std::move(change);
        }
        break;
    case Kind::Filter: {
        // The service's count of the target's documents. During a resend only what was sent
        // again counts. When ours disagree, listen again without the token: what does not
        // come back is dropped.
        if (event.count != m_list.size() - m_list.unconfirmedCount()) {
            m_resumeToken.clear();
            step.then = ListenStep::Then::Reopen;
        }
        break;
    }
    case Kind::Ignored:
        break;
    }
    return step;
}

ListenStep ListenState::targetChanged(const ListenEvent& event)
{
    ListenStep step;
    switch (event.targetChange) {
    case TargetChange::Reset:
        // The whole result comes again; the token is kept only at consistent points, since a
        // stream resumed from the middle of a resend would not send the rest.
        m_current = false;
        m_list.beginResync();
        break;
    case TargetChange::Current: {
        keepResumeToken(event.resumeToken);
        const QStringList gone = m_list.endResync();
        if (!gone.isEmpty()) {
            FollowChange change;
            change.appendedFrom = m_list.size();
            change.removed = gone;
            step.change = std::move(change);
        }
        if (!m_current) {
            m_current = true;
            ++m_currentCount;
            step.caughtUp = true;
        }
        break;
    }
    case TargetChange::NoChange:
        if (m_current)
            keepResumeToken(event.resumeToken);
        break;
    case TargetChange::Remove:
        // The service dropped the target; its cause says why.
        return failed(event.cause.value_or(
            CloudError{QStringLiteral("CANCELLED: listen target removed"), 1}));
    case TargetChange::Add:
        break;
    }
    return step;
}

ListenStep ListenState::ended(const CloudError& status)
{
    return failed(status.grpcStatus == ok
                      ? CloudError{QStringLiteral("UNAVAILABLE: listen stream closed"), unavailable}
                      : status);
}

ListenStep ListenState::failed(const CloudError& error)
{
    m_current = false;
    m_list.cancelResync();
    ListenStep step;
    if (error.grpcStatus == resourceExhausted) {
        // The project's quota is used up: quick attempts would only be refused too. Like the
        // service's own clients, wait the longest delay at once, and keep trying at that pace
        // (no giving up: the quota comes back by itself).
        m_backoff.setPolicy(m_policy);
        m_backoff.resetToMax();
        step.interrupted = error;
        step.then = ListenStep::Then::ReopenLater;
        step.delay = m_backoff.next(m_random());
        return step;
    }
    m_errors.append(error);
    if (m_errors.size() >= errorsToEnd) {
        step.then = ListenStep::Then::Finish;
        step.errors = std::exchange(m_errors, {});
        return step;
    }
    step.interrupted = error;
    step.refreshToken = error.grpcStatus == unauthenticated;
    // The first reopen after a healthy stretch is immediate; later ones back off.
    if (m_errors.size() == 1) {
        m_backoff.setPolicy(m_policy);
        step.then = ListenStep::Then::Reopen;
    } else {
        step.then = ListenStep::Then::ReopenLater;
        step.delay = m_backoff.next(m_random());
    }
    return step;
}

void ListenState::keepResumeToken(const QByteArray& token)
{
    if (!token.isEmpty())
        m_resumeToken = token;
}

} // namespace mivo::cloud
