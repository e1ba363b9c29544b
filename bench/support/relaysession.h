#pragma once

// The benchmarks' relay: session 1 of an operator, as the main screen relays it, on a free port.

#include <sessionrelay.h>

#include <eventwait.h>

#include <memory>

namespace mivo::bench
{

inline std::unique_ptr<relay::SessionRelay> sessionRelay(cloud::Database& database,
                                                         const QString& uid)
{
    relay::RelaySettings settings;
    settings.port = 0;
    return std::make_unique<relay::SessionRelay>(
        database, cloud::Database::reference({QStringLiteral("timing_sessions"), uid,
                                              QStringLiteral("session_data_1")}),
        settings);
}

/// Starts the relay's server; its port, or 0 when it did not start.
inline quint16 startServer(relay::SessionRelay& session)
{
    return session.startServer(relay::SessionRelay::StartAnswer::ResendOld)
               ? 0
               : session.server().port();
}

using testsupport::waitUntil;

} // namespace mivo::bench
