#pragma once

#include <relaysettings.h>

#include <chrono>

namespace mivo::testsupport
{

/// Retries within a moment, so that a test sees a failed load or a lost stream mended soon.
inline constexpr cloud::BackoffPolicy quickRetry{std::chrono::milliseconds(200), 1.5,
                                                 std::chrono::milliseconds(2000), 0.5};

/// A session relay as tests run it: on a free port, retrying after `retry`.
inline relay::RelaySettings relaySettings(cloud::BackoffPolicy retry = quickRetry)
{
    relay::RelaySettings settings;
    settings.port = 0;
    settings.retry = retry;
    return settings;
}

} // namespace mivo::testsupport
