#pragma once

#include "boxfile.h"

#include <tokenstore.h>

#include <QString>
#include <memory>
#include <optional>

namespace mivo::tokenbox
{

/// The token store that keeps the operator signed in between runs: the token lives under
/// "auth_token" in the box "auth_store" of the data directory. The box stays open, and locked,
/// for the store's life. Writes and deletes go to the file at once, in the order issued; one
/// that fails is dropped (the in-memory token still changes, the file keeps what it had).
/// A refresh token that is deleted or replaced by another (sign-out, a refused refresh, another
/// user's sign-in) does not stay in the file: the box is compacted at once, so the file holds
/// at most the current token's frame and anyone who copies it later finds nothing older.
class BoxTokenStore final : public cloud::TokenStore
{
public:
    static constexpr const char* boxName = "auth_store";
    static constexpr const char* tokenKey = "auth_token";

    /// Opens the box and reads the token. nullptr, with the reason in `error` when given, when
    /// the box cannot be opened or what it holds under the key is not a token.
    static std::unique_ptr<BoxTokenStore> create(const QString& dataDirectory,
                                                 QString* error = nullptr);

    /// The token as read at creation, then as last written or removed.
    std::optional<cloud::AuthToken> read() const override { return m_token; }
    void write(const cloud::AuthToken& token) override;
    void remove() override;

private:
    BoxTokenStore(std::unique_ptr<BoxFile> box, std::optional<cloud::AuthToken> token);
    void dropOldFrames();

    std::unique_ptr<BoxFile> m_box;
    std::optional<cloud::AuthToken> m_token;
};

/// The token store for start-up: the token box in `dataDirectory`, or, when it cannot be used
/// (another copy of the program holds it, a file cannot be read, the stored value is not a
/// token), the in-memory store, so that sign-in works but is not remembered.
std::unique_ptr<cloud::TokenStore> openTokenStore(const QString& dataDirectory);

} // namespace mivo::tokenbox
