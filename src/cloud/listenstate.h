#pragma once

#include "backoff.h"
#include "cloudclient.h"
#include "followlist.h"
#include "listenevent.h"

#include <QByteArray>
#include <chrono>
#include <functional>
#include <optional>

namespace mivo::cloud
{

/// What one input to a ListenState changed and what the connection is to do next.
struct ListenStep {
    enum class Then {
        Continue,    ///< keep reading the stream
        Reopen,      ///< open a new stream at once
        ReopenLater, ///< open a new stream after `delay`
        Finish,      ///< give up: the stream ends with `errors`
    };
    std::optional<FollowChange> change;    ///< the list changed (never `restarted`)
    bool caughtUp = false;                 ///< the listen has just become current
    std::optional<CloudError> interrupted; ///< a failure the listen reopens after
    Then then = Then::Continue;
    std::chrono::milliseconds delay{0}; ///< ReopenLater
    bool refreshToken = false;          ///< reopen with a new id token, the old one was refused
    QList<CloudError> errors;           ///< Finish: the failures in a row, oldest first
};

/// The logic of one collection listen, without any I/O: it takes the decoded responses and the
/// ends of its streams, keeps the document list and the resume token, and says what changed and
/// when to open the next stream.
class ListenState
{
public:
    static constexpr int errorsToEnd = 5;

    explicit ListenState(BackoffPolicy backoff = {});
    void setBackoff(const BackoffPolicy& policy) { m_policy = policy; }
    /// Forgets the failures in a row so far, and the delays they built up: for a position kept
    /// for a later listen, which starts its own run.
    void forgetFailures()
    {
        m_errors.clear();
        m_backoff.setPolicy(m_policy);
    }
    /// Uniform random numbers in [0, 1) for the spread of the reopen delays.
    void setRandom(std::function<double()> random01) { m_random = std::move(random01); }

    const FollowList& list() const { return m_list; }
    /// The stream has caught up with the service (CURRENT) and no resend has begun since.
    bool current() const { return m_current; }
    /// How many times the listen has caught up: tells apart one current stretch from the next.
    int currentCount() const { return m_currentCount; }
    const QByteArray& resumeToken() const { return m_resumeToken; }

    /// A new stream is being opened; returns the resume token to open it with. Without one the
    /// service sends the whole result again, and what it does not send again is dropped.
    QByteArray open();
    ListenStep received(ListenEvent event);
    /// The stream ended; a status of 0 means the service closed it without an error.
    ListenStep ended(const CloudError& status);
    /// The stream failed otherwise: no id token to open it with, or it went silent.
    /// RESOURCE_EXHAUSTED waits the policy's longest delay and does not count towards the
    /// errors that end the listen.
    ListenStep failed(const CloudError& error);

private:
    ListenStep targetChanged(const ListenEvent& event);
    void keepResumeToken(const QByteArray& token);

    FollowList m_list;
    QByteArray m_resumeToken;
    bool m_current = false;
    int m_currentCount = 0;
    QList<CloudError> m_errors; ///< failures since the last healthy message
    BackoffPolicy m_policy;
    Backoff m_backoff;
    std::function<double()> m_random;
};

} // namespace mivo::cloud
