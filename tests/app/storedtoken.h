#pragma once

#include <tokenstore.h>

#include <optional>

namespace mivo::apptest
{

/// A token store that starts with a given token, as the token box does after an earlier run.
class StoredToken final : public cloud::TokenStore
{
public:
    explicit StoredToken(std::optional<cloud::AuthToken> token) : m_token(std::move(token)) {}
    std::optional<cloud::AuthToken> read() const override { return m_token; }
    void write(const cloud::AuthToken& token) override { m_token = token; }
    void remove() override { m_token.reset(); }

private:
    std::optional<cloud::AuthToken> m_token;
};

} // namespace mivo::apptest
