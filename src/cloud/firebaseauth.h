#pragma once

#include "cloudclient.h"
#include "tokenstore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QNetworkReply;

namespace mivo::cloud
{

/// Firebase Authentication over its REST API: e-mail sign-in, user lookup and token refresh,
/// with the token mirrored into a TokenStore. Honours FIREBASE_AUTH_EMULATOR_HOST.
class FirebaseAuth final : public AuthClient
{
    Q_OBJECT
public:
    /// A token with less than this left is refreshed before it is used.
    static constexpr int refreshMarginSeconds = 30;

    FirebaseAuth(const QString& apiKey, TokenStore& store, QObject* parent = nullptr);

    /// The clock for expiry times; QDateTime::currentDateTime by default.
    void setClock(std::function<QDateTime()> clock);
    /// Replaces refreshMarginSeconds (tests with short-lived tokens).
    void setRefreshMargin(std::chrono::seconds margin) { m_refreshMargin = margin; }
    /// The token held now, if any (for tests and diagnostics; never log it).
    const std::optional<AuthToken>& token() const { return m_token; }

    bool isSignedIn() const override;
    void signIn(const QString& email, const QString& password, QObject* context,
                std::function<void(Failure)> done) override;
    void fetchUser(QObject* context, std::function<void(Result<UserRecord>)> done) override;
    void signOut() override;
    void idToken(QObject* context, std::function<void(Result<QString>)> done) override;
    void refreshIdToken(QObject* context, std::function<void(Result<QString>)> done) override;
    void idTokenLasting(std::chrono::seconds lifetime, QObject* context,
                        std::function<void(Result<QString>)> done) override;

private:
    struct Reply {
        int httpStatus = 0;
        QJsonObject body;
        std::optional<CloudError> error;
        bool refusedByService = false; ///< the error is the service's own, with its message
    };
    using TokenCallback = std::function<void(Result<QString>)>;

    QUrl identityUrl(const QString& method) const;
    QUrl tokenUrl() const;
    void post(const QUrl& url, const QByteArray& body, const QByteArray& contentType,
              std::function<void(const Reply&)> handler);
    /// The held token when it has at least `lifetime` left (and never less than the margin) and
    /// `force` is false, else a refreshed one.
    void freshToken(QObject* context, std::chrono::seconds lifetime, bool force,
                    TokenCallback done);
    void startRefresh();
    void finishRefresh(const Reply& reply, quint64 generation);
    void storeToken(AuthToken token);
    void dropToken();
    static CloudError signedOutError();

    QString m_apiKey;
    TokenStore& m_store;
    QString m_emulatorHost;
    QNetworkAccessManager m_network;
    std::function<QDateTime()> m_clock;
    std::chrono::seconds m_refreshMargin{refreshMarginSeconds};
    std::optional<AuthToken> m_token;
    quint64 m_generation = 0; ///< bumped at every sign-in and sign-out
    bool m_refreshing = false;
    std::vector<std::pair<QPointer<QObject>, TokenCallback>> m_refreshWaiters;
};

} // namespace mivo::cloud
