#pragma once

#include <backoff.h>

#include <QtGlobal>
#include <chrono>

namespace mivo::relay
{

/// How a session relay runs. The program uses the defaults; tests and benchmarks move ports and
/// time.
struct RelaySettings {
    static constexpr quint16 defaultPort = 7000;
    static constexpr std::chrono::milliseconds defaultRenewalPeriod{3500 * 1000};

    /// The relay server's port on 127.0.0.1; 0 takes a free one.
    quint16 port = defaultPort;
    /// How often the live subscription's stream is replaced (the service's streams are not
    /// meant to last for ever).
    std::chrono::milliseconds renewalPeriod = defaultRenewalPeriod;
    /// Delays between attempts after a failed load or a live stream that gave up.
    cloud::BackoffPolicy retry;
    /// How long records found while the listen catches up are held, at most, to be taken in
    /// time order rather than in the order the service sends what it missed.
    std::chrono::milliseconds catchUpHold{500};
};

} // namespace mivo::relay
