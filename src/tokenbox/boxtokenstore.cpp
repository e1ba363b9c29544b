/*
 * Stores a single token under one fixed key of a box and keeps a copy of it in memory. Opening
 * fills the copy from the box; writing and removing change the copy first, then the file, and only
 * log a failure there. Since the box merely appends, replaced tokens would stay readable in the
 * file, so it is compacted after a removal and whenever the refresh token changes.
 */
#include "boxtokenstore.h"

#include "logging.h"

namespace mivo::tokenbox
{

namespace
{

BoxKey key()
{
    return QString::fromLatin1(BoxTokenStore::tokenKey);
}

} // namespace

BoxTokenStore::BoxTokenStore(std::unique_ptr<BoxFile> box, std::optional<cloud::AuthToken> token)
    : m_box(std::move(box)), m_token(std::move(token))
{
}

std::unique_ptr<BoxTokenStore> BoxTokenStore::create(const QString& dataDirectory, QString* error)
{
    QString reason;
    std::unique_ptr<BoxFile> box = BoxFile::open(dataDirectory, QLatin1String(boxName), reason);
    if (!box) {
        if (error)
            *error = reason;
        return nullptr;
    }
    std::optional<cloud::AuthToken> token;
    // A missing key is no error: the store then starts without a token.
    if (const BoxValue* value = box->get(key())) {
        const cloud::AuthToken* stored = std::get_if<cloud::AuthToken>(value);
        if (!stored) {
            if (error)
                *error = QStringLiteral("the value under \"%1\" is not a token").arg(tokenKey);
            return nullptr;
        }
        // Copied, because the pointer from get() is valid only until the next change to the box.
        token = *stored;
    }
    auto store =
        std::unique_ptr<BoxTokenStore>(new BoxTokenStore(std::move(box), std::move(token)));
    // A file written before tokens were compacted away may still hold older ones.
    if (store->m_box->supersededCount() > 0)
        store->dropOldFrames();
    return store;
}

void BoxTokenStore::write(const cloud::AuthToken& token)
{
    // Not knowing the stored token (a removal that failed) counts as another one.
    const bool otherRefreshToken = !m_token || m_token->refreshToken != token.refreshToken;
    // Assigned after the comparison above, which needs the old token. The new one stays in memory
    // even if storing it fails.
    m_token = token;
    QString error;
    if (!m_box->put(key(), token, error)) {
        qCDebug(lcTokenBox).noquote() << "storing the token failed:" << error;
        return;
    }
    if (otherRefreshToken && m_box->supersededCount() > 0)
        dropOldFrames();
}

void BoxTokenStore::remove()
{
    // Forgotten in memory even when the deletion below fails; the file then still holds the token
    // for the next start.
    m_token.reset();
    QString error;
    if (!m_box->remove(key(), error)) {
        qCDebug(lcTokenBox).noquote() << "deleting the stored token failed:" << error;
        return;
    }
    // The deletion only added a frame; the token's bytes leave the file with this rewrite.
    dropOldFrames();
}

void BoxTokenStore::dropOldFrames()
{
    QString error;
    if (!m_box->compact(error))
        qCDebug(lcTokenBox).noquote() << "dropping the replaced tokens from the file failed:"
                                      << error;
}

std::unique_ptr<cloud::TokenStore> openTokenStore(const QString& dataDirectory)
{
    // Silent on purpose: the operator simply signs in again at the next start.
    if (std::unique_ptr<BoxTokenStore> store = BoxTokenStore::create(dataDirectory))
        return store;
    // Any failure of create(), such as a box locked by another process, ends here, so the caller
    // gets a store either way.
    return std::make_unique<cloud::MemoryTokenStore>();
}

} // namespace mivo::tokenbox
