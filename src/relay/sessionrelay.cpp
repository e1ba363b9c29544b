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
    // when the service created each record. The service's clock is taken to be ours, or ahead
    // of it as far as the records have shown; `clockTolerance` before the answer stands for a
    // clock of ours that runs a little fast: then a few old records may go, but no new one is
    // held back.
    m_server.skipBacklog();
    const qint64 answeredAt = QDateTime::currentMSecsSinceEpoch() * 1000;
    const ServerClock& clock = m_feed.serverClock();
    m_server.setOldRecords([&clock, answeredAt](const cloud::Document& record) {
        const qint64 ahead = std::max<qint64>(clock.aheadAtLeast().value_or(0), 0);
        const qint64 tolerance =
            std::chrono::duration_cast<std::chrono::microseconds>(clockTolerance).count();
        return record.createTime >= 0 && record.createTime <= answeredAt + ahead - tolerance;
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
