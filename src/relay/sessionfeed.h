#pragma once

#include "sessiontimes.h"

#include <backoff.h>
#include <cloudclient.h>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <memory>

namespace mivo::relay
{

/// Brings a session's records into SessionTimes: the initial load sorted by time, then every
/// record of the live list that was not taken yet, each exactly once, whatever the list does
/// (removals, renewals, reconnects). Retries a failed load and a live stream that gave up.
class SessionFeed : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Idle,         ///< not started, or stopped
        Loading,      ///< the initial load is under way
        LoadRetrying, ///< the initial load failed and is tried again (reason())
        Connecting,   ///< loaded; the live list has not caught up yet
        Live,         ///< following the live list
        Reconnecting, ///< live updates interrupted; coming back by itself (reason())
    };
    Q_ENUM(State)

    static constexpr std::chrono::milliseconds defaultRenewalPeriod{3500 * 1000};
    /// How long records that a new subscription finds are held, at most, to be taken in time
    /// order rather than in the order the service sends the collection again.
    static constexpr std::chrono::milliseconds catchUpHold{500};

    SessionFeed(cloud::Database& database, SessionTimes& times, QObject* parent = nullptr);
    ~SessionFeed() override;

    /// How often the live subscription is replaced by a new one (the service's streams are not
    /// meant to last for ever).
    void setRenewalPeriod(std::chrono::milliseconds period);
    std::chrono::milliseconds renewalPeriod() const;
    /// Delays between attempts after a failed load or a live stream that ended.
    void setBackoff(const cloud::BackoffPolicy& policy) { m_policy = policy; }

    /// Loads the collection's records, then follows it. Does nothing while already started.
    void start(const QString& collectionPath);
    /// Cancels whatever runs: load, retries, the subscription and the renewal timer.
    void stop();

    State state() const { return m_state; }
    /// Why the feed is retrying or reconnecting; empty otherwise.
    QString reason() const { return m_reason; }
    /// Records taken so far.
    qsizetype receivedCount() const { return m_times.size(); }

    /// One event of the live list: takes, in list order, each new document not taken before.
    void fsMessageHandler(const cloud::DocumentList& records, const cloud::FollowChange& change);

signals:
    void stateChanged();

private:
    void load();
    void loaded(cloud::Result<cloud::DocumentList> result);
    void subscribe();
    void renew();
    void liveEnded();
    void retryLater(State state, const QString& reason, void (SessionFeed::*attempt)());
    void setState(State state, const QString& reason = {});
    void takeCaughtUp();
    bool take(const cloud::Document& record);

    cloud::Database& m_database;
    SessionTimes& m_times;
    QString m_path;
    State m_state = State::Idle;
    QString m_reason;
    QString m_lastError;
    QSet<QString> m_taken;     ///< names of the documents taken
    bool m_catchingUp = false; ///< a new subscription is sending the collection again
    QHash<QString, cloud::Document> m_caughtUp; ///< new records seen while catching up
    std::unique_ptr<cloud::Subscription> m_subscription;
    std::unique_ptr<QObject> m_loadContext; ///< drops a late answer of a cancelled load
    QTimer m_renewalTimer;
    QTimer m_retryTimer;
    QTimer m_catchUpTimer;
    cloud::BackoffPolicy m_policy;
    cloud::Backoff m_backoff;
};

} // namespace mivo::relay
