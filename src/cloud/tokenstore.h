#pragma once

#include "authtoken.h"

#include <optional>

namespace mivo::cloud {

/// Where the authentication side mirrors its token: read once when the client is created,
/// written after each sign-in and refresh, deleted at sign-out and when a refresh is refused.
class TokenStore
{
public:
    virtual ~TokenStore() = default;

    virtual std::optional<AuthToken> read() const = 0;
    virtual void write(const AuthToken& token) = 0;
    virtual void remove() = 0;
};

/// The store used when nothing can be persisted: it holds no token and forgets every write.
class MemoryTokenStore final : public TokenStore
{
public:
    std::optional<AuthToken> read() const override { return std::nullopt; }
    void write(const AuthToken&) override {}
    void remove() override {}
};

} // namespace mivo::cloud
