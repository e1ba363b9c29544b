#pragma once

#include "backoff.h"
#include "cloudclient.h"
#include "listenstate.h"

#include <QHash>
#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace mivo::cloud
{

namespace grpcadapter
{
class Calls;
class Channel;
class Mailbox;
} // namespace grpcadapter
class CollectionListen;

/// Cloud Firestore over gRPC: list, delete and the shared follow streams of the default
/// database. Honours FIRESTORE_EMULATOR_HOST (plaintext to the emulator). Remembers where the
/// listens of the last few paths ended, so that following one again resumes there.
class Firestore final : public QObject, public Database
{
    Q_OBJECT
public:
    /// How long a broken listen waits before it is opened again. The first reopen after a
    /// healthy stretch is immediate; later ones follow this policy.
    using Backoff = BackoffPolicy;

    Firestore(const QString& projectId, AuthClient& auth, QObject* parent = nullptr);
    ~Firestore() override;

    void setBackoff(const Backoff& backoff) { m_backoff = backoff; }
    const Backoff& backoff() const { return m_backoff; }
    /// A listen that has not caught up with its target and receives nothing for this long is
    /// treated as broken and opened again.
    void setStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
    /// The largest answer taken: a full page of a listing (1,024 documents of up to 1 MiB each)
    /// with room for its encoding. A page refused as larger is asked for again in halves.
    static constexpr int maxReceiveBytes = 1024 * (1024 * 1024 + 64 * 1024);
    /// A smaller limit, for tests; applies to the connections made from now on.
    void setMaxReceiveBytes(int bytes);

    /// "projects/P/databases/(default)"
    QString databaseName() const { return m_database; }

    /// The first pageSize documents. A service that answers with shorter pages and a token for
    /// the rest (the emulator stops at 150) is asked for the following pages up to pageSize.
    /// A page too large to receive is asked for again with half as many documents, down to one.
    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(Result<DocumentList>)> done) override;
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(Failure)> done) override;
    std::unique_ptr<Subscription> follow(const QString& collectionPath,
                                         FollowHandlers handlers) override;

private:
    friend class CollectionListen;
    struct ListJob;

    void nextPage(std::shared_ptr<ListJob> job);
    void finishList(const std::shared_ptr<ListJob>& job, std::optional<CloudError> error);

    /// The connection, made at the first call: making it loads the system's root certificates,
    /// which costs a start-up that shows the login screen first a tenth of a second.
    std::shared_ptr<grpcadapter::Channel> channel();
    /// Rebuilds the connection after a status that calls for it.
    void noteStatus(int grpcStatus);
    /// The listen of `path` ended; `position` is kept for the next one.
    void forgetListen(const QString& path, const CollectionListen* listen,
                      const ListenState& position);
    QString documentsRoot() const { return m_database + QStringLiteral("/documents"); }

    AuthClient& m_auth;
    QString m_database;
    std::string m_host;
    bool m_tls = true;
    Backoff m_backoff;
    std::chrono::milliseconds m_stallTimeout{30000};
    int m_maxReceiveBytes = maxReceiveBytes;
    std::shared_ptr<grpcadapter::Mailbox> m_mailbox;
    std::shared_ptr<grpcadapter::Calls> m_calls;
    std::shared_ptr<grpcadapter::Channel> m_channel; ///< none until the first call
    std::vector<std::shared_ptr<grpcadapter::Channel>> m_retired; ///< replaced, calls may remain
    QHash<QString, std::shared_ptr<CollectionListen>> m_listens;
    static constexpr int keptPositions = 8;
    QHash<QString, ListenState> m_positions; ///< of ended listens, by path
};

} // namespace mivo::cloud
