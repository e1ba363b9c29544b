#include "sessionrelay.h"

#include "csvexport.h"

#include <QDateTime>

namespace mivo::relay
{

SessionRelay::SessionRelay(cloud::Database& database, QString collectionPath,
                           RelaySettings settings, QObject* parent)
    : QObject(parent), m_settings(settings), m_path(std::move(collectionPath)), m_server(m_times),
      m_feed(database, m_times, m_settings)
{
    // Records waiting to be judged old or new go on once that can be told.
    connect(&m_feed, &SessionFeed::serviceTimeHeard, &m_server, &RelayServer::handOnWaiting);
    connect(&m_feed, &SessionFeed::stateChanged, &m_server, &RelayServer::handOnWaiting);
}

// The server goes first: its clients are closed before the records stop coming.
SessionRelay::~SessionRelay()
{
    m_server.stop();
    m_feed.stop();
}

void SessionRelay::startFeed()
{
    m_feed.start(m_path);
}

std::optional<QString> SessionRelay::startServer(bool resendOld)
{
    if (m_server.isListening())
        return std::nullopt;
    if (std::optional<QString> failure = m_server.start(m_settings.port))
        return failure;
    if (resendOld) {
        m_server.setOldRecords({});
        return std::nullopt;
    }
    // Only new: nothing that was in the session at this moment, also what has not arrived yet
    // (a load under way, records held while the listen catches up, pages to come), judged by
    // when the service created each record, against the moment of the answer on the service's
    // clock. Of that clock only a lower bound is known, so a record is old only when it was
    // surely created before the answer: a few old ones may go, no new one is held back. Until
    // the service has told its time (or the feed is live without it) records wait.
    m_server.skipBacklog();
    const qint64 answeredAt = ServerClock::localNow();
    const SessionFeed& feed = m_feed;
    m_server.setOldRecords(
        [&feed, answeredAt](const cloud::Document& record) -> std::optional<bool> {
            const ServerClock& clock = feed.serverClock();
            if (!clock.heardNow() && feed.state() != SessionFeed::State::Live)
                return std::nullopt;
            const std::optional<qint64> ahead = clock.aheadAtLeast();
            return record.createTime >= 0 && ahead && record.createTime <= answeredAt + *ahead;
        });
    return std::nullopt;
}

void SessionRelay::stopServer()
{
    m_server.stop();
}

QByteArray SessionRelay::csvText() const
{
    return relay::csvText(m_times.records());
}

} // namespace mivo::relay
