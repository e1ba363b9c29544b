#include "sessionrelay.h"

#include "csvexport.h"

namespace mivo::relay
{

SessionRelay::SessionRelay(cloud::Database& database, QString collectionPath,
                           RelaySettings settings, QObject* parent)
    : QObject(parent), m_settings(settings), m_path(std::move(collectionPath)), m_server(m_times),
      m_feed(database, m_times, m_settings)
{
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
    if (!resendOld)
        m_server.skipBacklog();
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
