/*
 * Feeds a collection's records into the shared SessionTimes, first from one full listing and then
 * from a live subscription that is replaced periodically. Control runs from start through load and
 * loaded to subscribe, whose handlers pass events on. The listing, the live events and the held
 * records share one set of taken names, which keeps overlapping deliveries from adding a record
 * twice. A failed listing and an ended subscription both go through retryLater, which shares one
 * timer and one backoff between them.
 */
#include "sessionfeed.h"

#include "lines.h"
#include "logging.h"

#include <QRandomGenerator>
#include <algorithm>

namespace mivo::relay
{

using cloud::Document;
using cloud::DocumentList;

namespace
{

// By time, smallest first; records without an integer time go last, in the order given.
void sortByTime(DocumentList& records)
{
    // Two records without a time compare as equal, so the stable sort keeps their order: times 5,
    // none, 3 come out as 3, 5, none.
    std::stable_sort(records.begin(), records.end(), [](const Document& a, const Document& b) {
        const auto ta = integerTime(a);
        const auto tb = integerTime(b);
        if (ta && tb)
            return *ta < *tb;
        return ta.has_value() && !tb.has_value();
    });
}

} // namespace

SessionFeed::SessionFeed(cloud::Database& database, SessionTimes& times, QObject* parent)
    : QObject(parent), m_database(database), m_times(times)
{
    m_renewalTimer.setInterval(defaultRenewalPeriod);
    connect(&m_renewalTimer, &QTimer::timeout, this, &SessionFeed::renew);
    m_retryTimer.setSingleShot(true);
    m_catchUpTimer.setSingleShot(true);
    m_catchUpTimer.setInterval(catchUpHold);
    connect(&m_catchUpTimer, &QTimer::timeout, this, &SessionFeed::takeCaughtUp);
}

// Unless the feed is already idle, listeners still connected get a last stateChanged from here.
SessionFeed::~SessionFeed()
{
    stop();
}

void SessionFeed::setRenewalPeriod(std::chrono::milliseconds period)
{
    m_renewalTimer.setInterval(period);
}

std::chrono::milliseconds SessionFeed::renewalPeriod() const
{
    return m_renewalTimer.intervalAsDuration();
}

void SessionFeed::start(const QString& collectionPath)
{
    if (m_state != State::Idle)
        return;
    m_path = collectionPath;
    // A policy given while the feed runs reaches the backoff only here, at the next start from
    // Idle.
    m_backoff.setPolicy(m_policy);
    load();
}

// The taken names survive a stop, so a later start adds only records whose names are not among
// them. Records still held for catching up are dropped untaken; a new listing can bring them
// again.
void SessionFeed::stop()
{
    m_renewalTimer.stop();
    m_retryTimer.stop();
    m_catchUpTimer.stop();
    m_loadContext.reset();
    m_subscription.reset();
    m_catchingUp = false;
    m_caughtUp.clear();
    setState(State::Idle);
}

void SessionFeed::load()
{
    // A retry stays in LoadRetrying with its old reason, so listeners don't see it flip to Loading
    // and back on each attempt.
    setState(m_state == State::LoadRetrying ? State::LoadRetrying : State::Loading, m_reason);
    m_loadContext = std::make_unique<QObject>();
    m_database.list(m_path, cloud::Database::defaultPageSize, m_loadContext.get(),
                    [this](cloud::Result<DocumentList> result) { loaded(std::move(result)); });
}

void SessionFeed::loaded(cloud::Result<DocumentList> result)
{
    m_loadContext.reset();
    if (!result) {
        qCDebug(lcRelay) << "initial load failed:" << result.error().text;
        return retryLater(State::LoadRetrying, result.error().text, &SessionFeed::load);
    }
    m_backoff.reset();
    DocumentList records = std::move(result).value();
    sortByTime(records);
    DocumentList fresh;
    fresh.reserve(records.size());
    for (Document& record : records)
        if (take(record))
            fresh.append(std::move(record));
    qCDebug(lcRelay) << "loaded" << fresh.size() << "records of" << m_path;
    // The records go in before subscribing, and their names are already marked as taken, so the
    // subscription's replay of the collection passes over them.
    setState(State::Connecting);
    m_times.append(std::move(fresh));
    subscribe();
    m_renewalTimer.start();
}

void SessionFeed::subscribe()
{
    m_subscription.reset();
    cloud::FollowHandlers handlers;
    handlers.onData = [this](const DocumentList& records, const cloud::FollowChange& change) {
        fsMessageHandler(records, change);
    };
    handlers.onCurrent = [this] {
        m_backoff.reset();
        // Held records are handed over before the state turns Live, so whoever reacts to Live
        // finds them in SessionTimes.
        takeCaughtUp();
        setState(State::Live);
    };
    handlers.onInterrupted = [this](const cloud::CloudError& error) {
        // The subscription is kept here and no retry is scheduled; only onFinished leads to a new
        // one.
        setState(State::Reconnecting, error.text);
    };
    handlers.onError = [this](const cloud::CloudError& error) { m_lastError = error.text; };
    handlers.onFinished = [this] { liveEnded(); };
    m_subscription = m_database.follow(m_path, std::move(handlers));
}

void SessionFeed::fsMessageHandler(const DocumentList& records, const cloud::FollowChange& change)
{
    // A new subscription sends the whole collection again, in the service's order. Records
    // written meanwhile (during a renewal or an outage) are held until it has caught up, for
    // catchUpHold at most (a large session's replay takes a while), and then taken by time, as
    // the initial load is; from then on each new record is taken as it comes.
    if (change.restarted) {
        // Set before the loops below, since the restarting event may itself carry records that
        // must be held.
        m_catchingUp = true;
        m_catchUpTimer.start();
    }
    DocumentList fresh;
    const auto consider = [&](const Document& record) {
        if (m_taken.contains(record.name))
            return;
        // Held by name: if a document shows up again before the hold ends, its newer content
        // replaces the older.
        if (m_catchingUp)
            m_caughtUp.insert(record.name, record);
        else if (take(record))
            fresh.append(record);
    };
    // A negative appendedFrom is raised to 0, so the whole list is looked at; one at or past the
    // end skips the loop.
    for (qsizetype i = std::max<qsizetype>(change.appendedFrom, 0); i < records.size(); ++i)
        consider(records.at(i));
    // Only appended documents can be new; a replaced one that was somehow never taken is
    // taken now rather than lost.
    for (qsizetype i : change.replaced)
        if (i >= 0 && i < records.size())
            consider(records.at(i));
    if (!fresh.isEmpty())
        m_times.append(std::move(fresh));
}

// Reached from the hold timer or from onCurrent, whichever comes first. If the timer fires at 500
// ms, a record replayed at 600 ms is no longer held but taken in list order.
void SessionFeed::takeCaughtUp()
{
    m_catchUpTimer.stop();
    m_catchingUp = false;
    if (m_caughtUp.isEmpty())
        return;
    DocumentList fresh;
    fresh.reserve(m_caughtUp.size());
    for (auto it = m_caughtUp.cbegin(); it != m_caughtUp.cend(); ++it)
        if (take(*it))
            fresh.append(*it);
    m_caughtUp.clear();
    // The hash yields its records in no useful order, so the sort is what puts them by time.
    sortByTime(fresh);
    m_times.append(std::move(fresh));
}

// Only the name counts: a document whose content changes after it was taken is not taken again.
bool SessionFeed::take(const Document& record)
{
    if (m_taken.contains(record.name))
        return false;
    m_taken.insert(record.name);
    return true;
}

void SessionFeed::renew()
{
    if (!m_subscription)
        return; // a resubscription after a failure is already on its way
    qCDebug(lcRelay) << "renewing the live subscription of" << m_path;
    subscribe();
}

// Releasing the pointer also leaves m_subscription empty, which makes renew do nothing until the
// retry has subscribed again.
void SessionFeed::liveEnded()
{
    // Called from inside the ending subscription's handler: let go of it later.
    if (auto* ended = m_subscription.release())
        QTimer::singleShot(0, this, [ended] { delete ended; });
    const QString reason =
        m_lastError.isEmpty() ? QStringLiteral("live updates ended") : m_lastError;
    qCDebug(lcRelay) << "live updates ended:" << reason;
    retryLater(State::Reconnecting, reason, &SessionFeed::subscribe);
}

void SessionFeed::retryLater(State state, const QString& reason, void (SessionFeed::*attempt)())
{
    setState(state, reason);
    const auto delay = m_backoff.next(QRandomGenerator::global()->generateDouble());
    // The timer serves both kinds of retry. Without dropping the earlier connection, a load that
    // failed once would run again alongside subscribe when the live stream ends later.
    m_retryTimer.disconnect();
    connect(&m_retryTimer, &QTimer::timeout, this, attempt);
    m_retryTimer.start(delay);
}

void SessionFeed::setState(State state, const QString& reason)
{
    // A new reason in the same state is still announced, though only a change of state is logged.
    if (state == m_state && reason == m_reason)
        return;
    const bool changed = state != m_state;
    m_state = state;
    m_reason = reason;
    if (changed)
        qCDebug(lcRelay) << "feed of" << m_path << "is now" << state << reason;
    emit stateChanged();
}

} // namespace mivo::relay
