/*
 * Wraps an auth client and a database behind their own interfaces, so that a test can put them
 * between the program and the real clients and afterwards count or compare the traffic. Calls go
 * on to the wrapped object with their arguments and context unchanged. User fetches are counted on
 * the way in; listings and deletes are recorded on the way back, in a callback that then calls the
 * caller's. Follow streams and the other auth calls are passed on unrecorded.
 */
#pragma once

#include <cloudclient.h>

#include <QList>
#include <functional>
#include <memory>

namespace mivo::apptest
{

// Pass-throughs to the real cloud client that note what was asked of it and what came back.

class RecordingAuth final : public cloud::AuthClient
{
    Q_OBJECT
public:
    explicit RecordingAuth(std::unique_ptr<cloud::AuthClient> inner) : m_inner(std::move(inner))
    {
        // Listeners connect to this object, not to the wrapped one, so its signal is passed on;
        // without this they would miss each sign-in and sign-out.
        connect(m_inner.get(), &cloud::AuthClient::signInStateChanged, this,
                &cloud::AuthClient::signInStateChanged);
    }

    int fetchUserCalls = 0;

    bool isSignedIn() const override { return m_inner->isSignedIn(); }
    void signIn(const QString& email, const QString& password, QObject* context,
                std::function<void(cloud::Failure)> done) override
    {
        m_inner->signIn(email, password, context, std::move(done));
    }
    void fetchUser(QObject* context,
                   std::function<void(cloud::Result<cloud::UserRecord>)> done) override
    {
        // Counted when asked, so a fetch that fails or is still unanswered counts too.
        ++fetchUserCalls;
        m_inner->fetchUser(context, std::move(done));
    }
    void signOut() override { m_inner->signOut(); }
    void idToken(QObject* context, std::function<void(cloud::Result<QString>)> done) override
    {
        m_inner->idToken(context, std::move(done));
    }
    void refreshIdToken(QObject* context, std::function<void(cloud::Result<QString>)> done) override
    {
        m_inner->refreshIdToken(context, std::move(done));
    }
    void idTokenLasting(std::chrono::seconds lifetime, QObject* context,
                        std::function<void(cloud::Result<QString>)> done) override
    {
        m_inner->idTokenLasting(lifetime, context, std::move(done));
    }

private:
    std::unique_ptr<cloud::AuthClient> m_inner;
};

class RecordingDatabase final : public cloud::Database
{
public:
    explicit RecordingDatabase(std::unique_ptr<cloud::Database> inner) : m_inner(std::move(inner))
    {
    }

    struct Listing {
        QString collection;
        int pageSize = 0;
        int documents = -1; ///< -1: the listing failed
        friend bool operator==(const Listing&, const Listing&) = default;
    };
    QList<Listing> listings;
    int deletesConfirmed = 0;
    int deletesFailed = 0;
    /// Runs after each confirmed delete, with the count so far.
    std::function<void(int)> afterDelete;

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override
    {
        m_inner->list(
            collectionPath, pageSize, context,
            [this, collectionPath, pageSize, done](cloud::Result<cloud::DocumentList> page) {
                // Recorded before `done`, which is given the page by move. The entries follow the
                // order of the answers, not of the calls: 3 documents for a page size of 20 give
                // {path, 20, 3}, an empty page gives 0.
                listings.append({collectionPath, pageSize, page ? int(page->size()) : -1});
                done(std::move(page));
            });
    }
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        m_inner->deleteDocument(documentName, context, [this, done](cloud::Failure failure) {
            if (failure) {
                ++deletesFailed;
            } else {
                ++deletesConfirmed;
                // The count is raised first, so the first confirmed delete passes 1. The hook runs
                // before `done`, so a test can step in before the caller learns of the delete.
                if (afterDelete)
                    afterDelete(deletesConfirmed);
            }
            done(failure);
        });
    }
    std::unique_ptr<cloud::Subscription> follow(const QString& collectionPath,
                                                cloud::FollowHandlers handlers) override
    {
        return m_inner->follow(collectionPath, std::move(handlers));
    }

private:
    std::unique_ptr<cloud::Database> m_inner;
};

} // namespace mivo::apptest
