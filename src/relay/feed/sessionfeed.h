#pragma once

#include "feed/intake.h"
#include "feed/serviceclock.h"
#include "relaysettings.h"
#include "sessiontimes.h"

#include <backoff.h>
#include <cloudclient.h>

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace mivo::relay
{

/// Brings a session's records into SessionTimes: loads the collection, then follows it live,
/// renews the subscription's stream periodically and retries a failed load or a live stream
/// that gave up. What is taken, and in which order, is the Intake's decision; this class feeds
/// it and keeps its timers.
class SessionFeed : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Idle,         ///< not started, or stopped
        Loading,      ///< the first page of the session is being read
        LoadRetrying, ///< reading the first page failed and is tried again (reason())
        Connecting,   ///< the first page is in; the initial load waits for the live list to
                      ///< catch up once
        Live,         ///< following the live list, caught up, and what it brought taken
        Reconnecting, ///< live updates interrupted; coming back by itself (reason())
    };
    Q_ENUM(State)

    SessionFeed(cloud::Database& database, SessionTimes& times, const RelaySettings& settings,
                QObject* parent = nullptr);
    ~SessionFeed() override;

    /// Uniform random numbers in [0, 1) for the spread of the retry delays.
    void setRandom(std::function<double()> random01) { m_random = std::move(random01); }

    /// Loads the collection's records, then follows it. Does nothing while already started.
    void start(const QString& collectionPath);
    /// Cancels whatever runs: load, retries, the subscription and the timers.
    void stop();

    State state() const { return m_state; }
    /// Why the feed is retrying or reconnecting; empty otherwise.
    QString reason() const { return m_reason; }
    /// The cloud refused the last attempt because the project's quota is spent: the feed waits
    /// the longest delay between attempts.
    bool quotaExhausted() const { return m_quotaExhausted; }
    /// While the initial load is under way, the records it has gathered so far (they go out
    /// together, in time order, once it is complete); then the number of records it took.
    qsizetype loadCount() const { return m_loadCount; }
    const Intake& intake() const { return m_intake; }
    /// The service's clock as the records taken so far tell it.
    const ServiceClock& serviceClock() const { return m_clock; }

    /// One event of the live list.
    void fsMessageHandler(const cloud::DocumentList& records, const cloud::FollowChange& change);

signals:
    void stateChanged();
    /// loadCount() changed (told a few times a second at most while the load comes in, and at
    /// once when it is complete).
    void loadCountChanged();
    /// The service has told its time for the first time.
    void serviceTimeHeard();

private:
    void load();
    void loaded(cloud::Result<cloud::DocumentList> result);
    void subscribe();
    void renew();
    void liveEnded();
    void apply(IntakeStep step);
    /// The intake's work left over, one slice of the loop's time per turn.
    void proceed();
    void setLoadCount(qsizetype count, bool tellNow);
    void retryLater(State state, const cloud::CloudError& reason,
                    void (SessionFeed::*attempt)());
    void setState(State state, const QString& reason = {});

    cloud::Database& m_database;
    SessionTimes& m_times;
    RelaySettings m_settings;
    Intake m_intake;
    ServiceClock m_clock;
    QString m_path;
    State m_state = State::Idle;
    QString m_reason;
    cloud::CloudError m_lastError;
    bool m_quotaExhausted = false;
    qsizetype m_loadCount = 0;
    bool m_loadTaken = false; ///< the initial load has gone into the session's records
    std::unique_ptr<cloud::Subscription> m_subscription;
    std::unique_ptr<QObject> m_loadContext; ///< drops a late answer of a cancelled load
    QTimer m_renewalTimer;
    QTimer m_retryTimer;
    QTimer m_holdTimer;
    QTimer m_progressTimer; ///< spaces out loadCountChanged() while the load comes in
    QTimer m_workTimer;     ///< the next slice of the intake's work, on the next turn
    bool m_liveDue = false; ///< caught up: Live once the intake's work is done
    cloud::Backoff m_backoff;
    std::function<double()> m_random;
};

} // namespace mivo::relay
