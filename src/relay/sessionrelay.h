#pragma once

#include "relayserver.h"
#include "relaysettings.h"
#include "sessionfeed.h"
#include "sessiontimes.h"

#include <cloudclient.h>

#include <QObject>
#include <chrono>
#include <optional>

namespace mivo::relay
{

/// The relay of one session, whole: the session's records, the feed that loads and follows them
/// and the relay server that hands them on, put together here and nowhere else. The main screen
/// adapts it for its view; tests, benchmarks and the soak use it as it is.
class SessionRelay : public QObject
{
    Q_OBJECT
public:

    /// `collectionPath` empty: a relay with nothing to follow.
    SessionRelay(cloud::Database& database, QString collectionPath, RelaySettings settings = {},
                 QObject* parent = nullptr);
    ~SessionRelay() override;

    const RelaySettings& settings() const { return m_settings; }
    const QString& collectionPath() const { return m_path; }

    /// Loads the session, then follows it.
    void startFeed();
    /// Starts the relay server on the settings' port. `resendOld` false: no client gets a record
    /// that was in the session at this moment, whether it has arrived yet or not, only those
    /// that come after. None on success, else the reason.
    std::optional<QString> startServer(bool resendOld);
    void stopServer();

    const SessionTimes& times() const { return m_times; }
    SessionFeed& feed() { return m_feed; }
    const SessionFeed& feed() const { return m_feed; }
    RelayServer& server() { return m_server; }
    const RelayServer& server() const { return m_server; }

    /// The whole session as CSV text, as it stands now.
    QByteArray csvText() const;

private:
    RelaySettings m_settings;
    QString m_path;
    SessionTimes m_times;
    RelayServer m_server;
    SessionFeed m_feed;
};

} // namespace mivo::relay
