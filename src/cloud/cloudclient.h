#pragma once

#include "document.h"
#include "result.h"

#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

namespace mivo::cloud {

/// The signed-in operator as the authentication service describes them.
struct UserRecord {
    QString localId;
    QString email;
    friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

/// What the program needs of Firebase Authentication. Every callback runs on the Qt event loop,
/// later than the call that started it, and is dropped when its context object is destroyed.
class AuthClient : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    /// True while a token is held; its expiry is not looked at.
    virtual bool isSignedIn() const = 0;
    virtual void signIn(const QString& email, const QString& password, QObject* context,
                        std::function<void(Failure)> done) = 0;
    virtual void fetchUser(QObject* context, std::function<void(Result<UserRecord>)> done) = 0;
    /// Drops the token at once, deletes the stored one and emits signInStateChanged(false).
    virtual void signOut() = 0;
    /// A current id token, refreshed first when it has under 30 seconds left.
    virtual void idToken(QObject* context, std::function<void(Result<QString>)> done) = 0;
    /// A new id token even when the current one looks valid, for when the service rejected it.
    /// Implementations without a refresh of their own fall back to idToken().
    virtual void refreshIdToken(QObject* context, std::function<void(Result<QString>)> done)
    {
        idToken(context, std::move(done));
    }
    /// A current id token that stays valid for at least `lifetime` (and at least as long as
    /// idToken() ensures), refreshed first when it would not. Implementations that do not know
    /// their token's expiry fall back to idToken().
    virtual void idTokenLasting(std::chrono::seconds lifetime, QObject* context,
                                std::function<void(Result<QString>)> done)
    {
        Q_UNUSED(lifetime);
        idToken(context, std::move(done));
    }

signals:
    /// true after every stored token (sign-in or refresh), false after a sign-out.
    void signInStateChanged(bool signedIn);
};

/// A live subscription to a collection. Destroying it cancels it: no handler runs afterwards.
class Subscription
{
public:
    virtual ~Subscription() = default;
    virtual void cancel() = 0;
    /// Replaces the listen's stream by a new one (the service's streams are not meant to last
    /// for ever). The subscription stays, and so does what the listen knows of the collection.
    /// The new stream opens from the listen's position (its resume token), with an id token that
    /// stays valid for at least `tokenLifetime`. While a reopen after a failure is pending, that
    /// reopen stands for the renewal (it keeps its delay).
    virtual void renew(std::chrono::milliseconds tokenLifetime) = 0;
};

/// What one event of a follow stream changed in the list handed with it.
struct FollowChange {
    /// The list starts over for this subscriber: whatever it knew of earlier lists is void and
    /// every document of this list counts as appended (a new subscription's first event).
    bool restarted = false;
    /// Documents at positions appendedFrom .. size() - 1 are new since the last event.
    qsizetype appendedFrom = 0;
    /// Positions, in this list, of documents replaced by another version.
    QList<qsizetype> replaced;
    /// Names of documents that left the list (deleted, or gone after a resync). Positions after
    /// the first removed one have moved down.
    QStringList removed;
};

/// Handlers of a follow stream; every one runs on the Qt event loop.
/// - `onData` gets the whole current list in first-arrival order and what changed; the list is
///   only valid during the call (keep what you need, not the list).
/// - `onCurrent` runs each time the listen has caught up with the service: after the first
///   sync (an empty collection included), after each reopen and after each full resend the
///   service starts (the emulator does one after every write). A subscriber that joins a
///   listen already current gets it after its first list.
/// - `onInterrupted` runs for each failure that the stream reopens after by itself, with the
///   status and its text ("RESOURCE_EXHAUSTED: Quota exceeded.", grpcStatus 8: the project's
///   quota is used up; the next attempt waits the longest backoff delay).
/// - After the fifth failure in a row `onError` runs once for each of the five errors, then
///   `onFinished`, and the stream ends. An exhausted quota does not count towards the five:
///   the listen keeps trying at the longest delay until the quota is back.
/// A listen that ended (its last subscriber left, or it gave up) leaves its position with the
/// Database: a later follow() of the same path resumes from it, so the service sends only what
/// changed meanwhile, while the new subscriber still starts with the whole list (`restarted`).
struct FollowHandlers {
    std::function<void(const DocumentList&, const FollowChange&)> onData;
    std::function<void(const CloudError&)> onError;
    std::function<void()> onFinished;
    std::function<void()> onCurrent;
    std::function<void(const CloudError&)> onInterrupted;
    /// The service's clock, as the listen's messages tell it (microseconds since the epoch);
    /// optional.
    std::function<void(qint64 serviceTime)> onServiceTime;
};

/// What the program needs of Cloud Firestore. Paths are relative to the database's documents
/// root ("timing_sessions/uid/session_data_7"). Callbacks as for AuthClient.
class Database
{
public:
    static constexpr int defaultPageSize = 1024;

    virtual ~Database() = default;

    /// Segments joined by "/".
    static QString reference(const QStringList& segments) { return segments.join(u'/'); }

    /// The first page of a collection, at most pageSize documents, in the service's order.
    virtual void list(const QString& collectionPath, int pageSize, QObject* context,
                      std::function<void(Result<DocumentList>)> done) = 0;
    /// Deletes a document by the name it was listed with; done once the service confirms.
    virtual void deleteDocument(const QString& documentName, QObject* context,
                                std::function<void(Failure)> done) = 0;
    /// Follows a collection live. The handlers run on the Qt event loop.
    virtual std::unique_ptr<Subscription> follow(const QString& collectionPath,
                                                 FollowHandlers handlers) = 0;
};

} // namespace mivo::cloud
