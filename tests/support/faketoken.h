#pragma once

// The id tokens of the fake services: FakeAuth issues them, FakeFirestore reads their expiry
// back. "fake-id.<expiry, ms since the epoch>.<serial>".

#include <chrono>
#include <cstdint>
#include <string>

namespace mivo::testsupport::faketoken
{

inline std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string make(std::int64_t expiryMs, std::int64_t serial)
{
    return "fake-id." + std::to_string(expiryMs) + "." + std::to_string(serial);
}

/// The token's expiry, 0 when it is not one of ours.
inline std::int64_t expiryOf(const std::string& token)
{
    static const std::string prefix = "fake-id.";
    if (token.compare(0, prefix.size(), prefix) != 0)
        return 0;
    try {
        return std::stoll(token.substr(prefix.size()));
    } catch (...) {
        return 0;
    }
}

} // namespace mivo::testsupport::faketoken
