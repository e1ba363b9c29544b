#pragma once

// The main screen's state without its view: the program-wide state signed in and with a session
// chosen, and one MainScreenState over it, which owns the feed, the session's records, the
// output lines and the relay server exactly as the program's main screen does.

#include <appstate.h>
#include <mainscreenstate.h>

#include <eventwait.h>

#include <functional>
#include <memory>

namespace mivo::bench
{

class RelaySession
{
public:
    RelaySession(cloud::AuthClient& auth, cloud::Database& database, cloud::UserRecord user,
                 qint64 sessionNumber)
        : m_app(&auth, &database)
    {
        m_app.setCurrentUser(std::move(user));
        m_app.setSessionNumber(sessionNumber);
        m_app.relaySettings().port = 0; // a free port
        m_state = std::make_unique<app::MainScreenState>();
    }

    app::MainScreenState& state() { return *m_state; }

    /// Starts the relay server on a free port; 0 when it did not start.
    quint16 startRelay()
    {
        m_state->socketStartListen(true);
        return m_state->server().isListening() ? m_state->server().port() : 0;
    }
    /// What the main screen does once its view is complete: load the session, then follow it.
    void startFeed() { m_state->startListenToFirestoreSession(); }

    /// Runs the event loop until `done` holds or the time is up; says which.
    static bool waitUntil(const std::function<bool()>& done, int timeoutMs)
    {
        return testsupport::waitUntil(done, timeoutMs);
    }

private:
    app::AppState m_app;
    std::unique_ptr<app::MainScreenState> m_state;
};

} // namespace mivo::bench
