#include "feed/sessionfeed.h"

#include "logging.h"

#include <grpcstatus.h>

#include <QDateTime>
#include <QRandomGenerator>

namespace mivo::relay
{

using cloud::DocumentList;
using Clock = std::chrono::steady_clock;

namespace
{
// A renewed stream's token is to outlive the next renewal by this much.
constexpr std::chrono::minutes tokenMargin{2};
// How often, at most, the load's progress is told.
constexpr std::chrono::milliseconds progressInterval{200};
// How long one turn of the event loop spends on the intake's work left over (a large release
// and its lines); the rest waits for the next turn.
constexpr std::chrono::milliseconds sliceBudget{8};
} // namespace

SessionFeed::SessionFeed(cloud::Database& database, SessionTimes& times,
                         const RelaySettings& settings, QObject* parent)
    : QObject(parent), m_database(database), m_times(times), m_settings(settings),
      m_intake(settings.catchUpHold), m_backoff(settings.retry),
      m_random([] { return QRandomGenerator::global()->generateDouble(); })
{
    m_renewalTimer.setInterval(settings.renewalPeriod);
    connect(&m_renewalTimer, &QTimer::timeout, this, &SessionFeed::renew);
    m_retryTimer.setSingleShot(true);
    m_holdTimer.setSingleShot(true);
    m_holdTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_holdTimer, &QTimer::timeout, this, [this] {
        const qsizetype held = m_intake.heldCount();
        IntakeStep step = m_intake.wake(Clock::now());
        if (held > 0 && (!step.taken.isEmpty() || m_intake.heldCount() < held))
            qCDebug(lcRelay) << "the listen of" << m_path << "is taking long to catch up:" << held
                             << "records held go out now, the rest as they come";
        apply(std::move(step));
    });
    m_progressTimer.setSingleShot(true);
    m_progressTimer.setInterval(progressInterval);
    connect(&m_progressTimer, &QTimer::timeout, this, &SessionFeed::loadCountChanged);
    m_workTimer.setSingleShot(true);
    m_workTimer.setInterval(0);
    connect(&m_workTimer, &QTimer::timeout, this, &SessionFeed::proceed);
}

SessionFeed::~SessionFeed()
{
    stop();
}

void SessionFeed::start(const QString& collectionPath)
{
    if (m_state != State::Idle || collectionPath.isEmpty())
        return;
    m_path = collectionPath;
    m_backoff.reset();
    load();
}

void SessionFeed::stop()
{
    m_renewalTimer.stop();
    m_retryTimer.stop();
    m_holdTimer.stop();
    m_progressTimer.stop();
    m_workTimer.stop();
    m_loadContext.reset();
    m_subscription.reset();
    setState(State::Idle);
}

void SessionFeed::load()
{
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
        return retryLater(State::LoadRetrying, result.error(), &SessionFeed::load);
    }
    m_backoff.reset();
    qCDebug(lcRelay) << "loaded" << result->size() << "records of" << m_path;
    setState(State::Connecting);
    apply(m_intake.loaded(std::move(result).value(), Clock::now()));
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
        m_liveDue = true;
        apply(m_intake.current(Clock::now()));
    };
    handlers.onInterrupted = [this](const cloud::CloudError& error) {
        m_quotaExhausted = error.grpcStatus == cloud::grpcstatus::resourceExhausted;
        setState(State::Reconnecting, error.text);
        apply(m_intake.reopening(Clock::now()));
    };
    handlers.onError = [this](const cloud::CloudError& error) { m_lastError = error; };
    handlers.onServiceTime = [this](qint64 serviceTime) {
        const bool first = !m_clock.heardNow();
        m_clock.observeNow(serviceTime, ServiceClock::localNow(),
                           QDateTime::currentMSecsSinceEpoch() * 1000);
        if (first)
            emit serviceTimeHeard();
    };
    handlers.onFinished = [this] { liveEnded(); };
    m_subscription = m_database.follow(m_path, std::move(handlers));
}

void SessionFeed::fsMessageHandler(const DocumentList& records, const cloud::FollowChange& change)
{
    apply(m_intake.listChanged(records, change, Clock::now()));
}

void SessionFeed::apply(IntakeStep step)
{
    if (step.wakeAt) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*step.wakeAt - Clock::now());
        m_holdTimer.start(std::max(left, std::chrono::milliseconds(0)));
    } else {
        m_holdTimer.stop();
    }
    if (step.more)
        m_workTimer.start();
    else
        m_workTimer.stop();
    const qint64 now = ServiceClock::localNow();
    for (const cloud::Document& record : step.taken)
        m_clock.observe(record.updateTime(), now);
    m_times.append(std::move(step.taken));
    const bool loadTaken = m_intake.isLoaded() && !m_loadTaken;
    m_loadTaken = m_intake.isLoaded();
    if (loadTaken)
        qCDebug(lcRelay) << "initial load of" << m_path << "complete:" << m_intake.loadCount()
                         << "records";
    setLoadCount(m_intake.loadCount(), loadTaken);
    if (m_liveDue && !step.more) {
        m_liveDue = false;
        setState(State::Live);
    }
}

void SessionFeed::proceed()
{
    // Slices of the intake's work until this turn's share of time is used; every slice goes
    // into the session's records (and to the client) at once.
    const auto deadline = Clock::now() + sliceBudget;
    bool more = true;
    // A handler of the records taken may have stopped the feed meanwhile.
    while (more && m_state != State::Idle && Clock::now() < deadline) {
        IntakeStep step = m_intake.proceed(Clock::now());
        more = step.more;
        apply(std::move(step));
    }
}

void SessionFeed::setLoadCount(qsizetype count, bool tellNow)
{
    if (count == m_loadCount && !tellNow)
        return;
    m_loadCount = count;
    // A big session comes in thousands of events: its progress is told a few times a second
    // (the last value always), and at once when the load is complete.
    if (tellNow) {
        m_progressTimer.stop();
        emit loadCountChanged();
    } else if (!m_progressTimer.isActive()) {
        m_progressTimer.start();
    }
}

void SessionFeed::renew()
{
    if (!m_subscription)
        return; // a resubscription after a failure is already on its way
    qCDebug(lcRelay) << "renewing the live subscription of" << m_path;
    apply(m_intake.reopening(Clock::now()));
    m_subscription->renew(m_settings.renewalPeriod + tokenMargin);
}

void SessionFeed::liveEnded()
{
    // Called from inside the ending subscription's handler: let go of it later.
    if (auto* ended = m_subscription.release())
        QTimer::singleShot(0, this, [ended] { delete ended; });
    cloud::CloudError reason = m_lastError;
    if (reason.text.isEmpty())
        reason.text = QStringLiteral("live updates ended");
    qCDebug(lcRelay) << "live updates ended:" << reason.text;
    retryLater(State::Reconnecting, reason, &SessionFeed::subscribe);
}

void SessionFeed::retryLater(State state, const cloud::CloudError& reason,
                             void (SessionFeed::*attempt)())
{
    // The daily quota is spent: quick retries would only be refused too (and billed). Wait the
    // longest delay at once, as the official clients do.
    m_quotaExhausted = reason.grpcStatus == cloud::grpcstatus::resourceExhausted;
    setState(state, reason.text);
    const auto delay =
        m_quotaExhausted ? m_settings.retry.max : m_backoff.next(m_random());
    m_retryTimer.disconnect();
    connect(&m_retryTimer, &QTimer::timeout, this, attempt);
    m_retryTimer.start(delay);
}

void SessionFeed::setState(State state, const QString& reason)
{
    if (state != State::Live)
        m_liveDue = false;
    if (state == State::Live || state == State::Connecting || state == State::Loading)
        m_quotaExhausted = false;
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
