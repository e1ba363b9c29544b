/*
 * Signs in with e-mail and password, keeps the token in memory and in the store, and hands out an
 * ID token, refreshed when too little of its life is left. Requests for a token go through
 * freshToken(), which answers from the held one or queues the caller behind a single shared
 * refresh. HTTP exchanges go through post(), which turns an answer into a Reply before its handler
 * runs. m_generation ties a refresh to its session: a sign-in or sign-out raises it, so an older
 * refresh cannot overwrite the newer state.
 */
#include "firebaseauth.h"
#include "logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

namespace mivo::cloud
{

namespace
{

// A stalled request ends with an error after this long. Refreshing depends on that: m_refreshing
// is cleared only when an answer or an error arrives, and callers in need of a refresh wait until
// then.
constexpr int transferTimeoutMs = 30000;

// Runs `fn` on a later turn of the event loop, unless `context` is gone by then.
void later(QObject* context, std::function<void()> fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// The text of a refusal: a code word ("INVALID_PASSWORD", "TOO_MANY_ATTEMPTS_TRY_LATER : Access
// to this account...") stands alone; a sentence ("API key not valid. Please pass a valid API
// key.") is kept whole, its first word alone would say nothing.
QString refusalText(const QString& message)
{
    // The code word alone, or followed by " : " and its explanation.
    static const QRegularExpression codeWord(
        QStringLiteral("^([A-Z][A-Z0-9_]*)(\\s*:.*)?$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QString trimmed = message.trimmed();
    const QRegularExpressionMatch match = codeWord.match(trimmed);
    return QStringLiteral("AuthException: ") + (match.hasMatch() ? match.captured(1) : trimmed);
}

} // namespace

// A token read from the store makes the client signed in from the start, without a request or a
// check of its expiry; freshToken() deals with an old one at first use.
FirebaseAuth::FirebaseAuth(const QString& apiKey, TokenStore& store, QObject* parent)
    : AuthClient(parent), m_apiKey(apiKey), m_store(store),
      m_emulatorHost(qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST")),
      m_clock([] { return QDateTime::currentDateTime(); }), m_token(store.read())
{
}

void FirebaseAuth::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

bool FirebaseAuth::isSignedIn() const
{
    return m_token.has_value();
}

// The emulator takes plain http and the public host name as the first part of the path, so only
// the front of the URL differs.
QUrl FirebaseAuth::identityUrl(const QString& method) const
{
    const QString base =
        m_emulatorHost.isEmpty()
            ? QStringLiteral("https://identitytoolkit.googleapis.com/v1/")
            : QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/").arg(m_emulatorHost);
    QUrl url(base + method);
    url.setQuery(QUrlQuery{{QStringLiteral("key"), m_apiKey}});
    return url;
}

QUrl FirebaseAuth::tokenUrl() const
{
    const QString base =
        m_emulatorHost.isEmpty()
            ? QStringLiteral("https://securetoken.googleapis.com/v1/")
            : QStringLiteral("http://%1/securetoken.googleapis.com/v1/").arg(m_emulatorHost);
    QUrl url(base + QStringLiteral("token"));
    url.setQuery(QUrlQuery{{QStringLiteral("key"), m_apiKey}});
    return url;
}

void FirebaseAuth::post(const QUrl& url, const QByteArray& body, const QByteArray& contentType,
                        std::function<void(const Reply&)> handler)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = m_network.post(request, body);
    // With this as the connection's context, the handler is not run once the client is destroyed,
    // so handlers may capture this.
    connect(reply, &QNetworkReply::finished, this, [reply, handler = std::move(handler)] {
        reply->deleteLater();
        Reply r;
        r.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonDocument json = QJsonDocument::fromJson(reply->readAll());
        r.body = json.object();
        // Without an HTTP answer the status reads as 0 and counts as an error, as 404 does, while
        // 204 / 100 gives 2 and passes. A body that is not JSON gives an empty object, hence an
        // empty message.
        if (reply->error() != QNetworkReply::NoError || r.httpStatus / 100 != 2) {
            const QString message = r.body.value(u"error").toObject().value(u"message").toString();
            // The service's refusal carries a message; anything else (a proxy's page, a broken
            // connection) keeps the transport's text.
            r.refusedByService = !message.isEmpty();
            const QString text = r.refusedByService ? refusalText(message) : reply->errorString();
            r.error = CloudError{text, 0, r.httpStatus};
        }
        handler(r);
    });
}

void FirebaseAuth::signIn(const QString& email, const QString& password, QObject* context,
                          std::function<void(Failure)> done)
{
    // The guard only decides whether done is called: a sign-in that succeeds after the caller is
    // gone still stores its token.
    QPointer<QObject> guard(context ? context : this);
    const QJsonObject body{
        {u"email"_qs, email}, {u"password"_qs, password}, {u"returnSecureToken"_qs, true}};
    post(identityUrl(QStringLiteral("accounts:signInWithPassword")),
         QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json",
         [this, guard, done = std::move(done)](const Reply& reply) {
             Failure failure;
             if (reply.error) {
                 qCDebug(lcCloud) << "sign-in refused:" << reply.error->text;
                 failure = reply.error;
             } else {
                 AuthToken token;
                 token.userId = reply.body.value(u"localId").toString();
                 token.idToken = reply.body.value(u"idToken").toString();
                 token.refreshToken = reply.body.value(u"refreshToken").toString();
                 // The lifetime comes as a string of seconds: "3600" puts the expiry an hour
                 // ahead. A missing or unreadable one counts as 0, so under the default margin the
                 // token is refreshed at its next use.
                 token.expiry =
                     m_clock().addSecs(reply.body.value(u"expiresIn").toString().toLongLong());
                 if (token.idToken.isEmpty())
                     failure = CloudError{QStringLiteral("AuthException: INVALID_RESPONSE"), 0,
                                          reply.httpStatus};
                 else {
                     ++m_generation;
                     storeToken(std::move(token));
                 }
             }
             if (guard)
                 done(failure);
         });
}

void FirebaseAuth::fetchUser(QObject* context, std::function<void(Result<UserRecord>)> done)
{
    QPointer<QObject> guard(context ? context : this);
    // Waits with this as context because the next step posts through the client; the caller's
    // guard is checked separately before done.
    freshToken(this, {}, false, [this, guard, done = std::move(done)](Result<QString> token) {
        if (!token) {
            if (guard)
                done(token.error());
            return;
        }
        const QJsonObject body{{u"idToken"_qs, *token}};
        post(identityUrl(QStringLiteral("accounts:lookup")),
             QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json",
             [guard, done](const Reply& reply) {
                 if (!guard)
                     return;
                 if (reply.error)
                     return done(*reply.error);
                 // A missing or empty array gives an empty object here, which is reported as
                 // USER_NOT_FOUND.
                 const QJsonObject user = reply.body.value(u"users").toArray().at(0).toObject();
                 if (user.isEmpty())
                     return done(CloudError{QStringLiteral("AuthException: USER_NOT_FOUND"), 0,
                                            reply.httpStatus});
                 done(UserRecord{user.value(u"localId").toString(),
                                 user.value(u"email").toString()});
             });
    });
}

void FirebaseAuth::signOut()
{
    ++m_generation;
    dropToken();
}

void FirebaseAuth::idToken(QObject* context, std::function<void(Result<QString>)> done)
{
    freshToken(context ? context : this, {}, false, std::move(done));
}

void FirebaseAuth::idTokenLasting(std::chrono::seconds lifetime, QObject* context,
                                  std::function<void(Result<QString>)> done)
{
    freshToken(context ? context : this, lifetime, false, std::move(done));
}

void FirebaseAuth::refreshIdToken(QObject* context, std::function<void(Result<QString>)> done)
{
    freshToken(context ? context : this, {}, true, std::move(done));
}

void FirebaseAuth::freshToken(QObject* context, std::chrono::seconds lifetime, bool force,
                              TokenCallback done)
{
    if (!m_token) {
        // Answers that need no request are queued too, so done never runs before freshToken() has
        // returned.
        later(context, [done = std::move(done)] { done(signedOutError()); });
        return;
    }
    const qint64 left = m_clock().secsTo(m_token->expiry);
    // The larger limit counts: with a margin of 30 s, a token with 45 s left serves idToken(), but
    // idTokenLasting() with 300 s refreshes it. An expired token gives a negative number.
    if (!force && left >= std::max(lifetime, m_refreshMargin).count()) {
        later(context, [done = std::move(done), id = m_token->idToken] { done(id); });
        return;
    }
    // Everyone asking during one refresh waits for that same refresh.
    m_refreshWaiters.emplace_back(QPointer<QObject>(context), std::move(done));
    if (!m_refreshing)
        startRefresh();
}

void FirebaseAuth::startRefresh()
{
    m_refreshing = true;
    // Percent-encode everything: a '+' left as is would read as a space in a form body.
    const QByteArray form =
        "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(m_token->refreshToken);
    const quint64 generation = m_generation;
    post(tokenUrl(), form, "application/x-www-form-urlencoded",
         [this, generation](const Reply& reply) { finishRefresh(reply, generation); });
}

void FirebaseAuth::finishRefresh(const Reply& reply, quint64 generation)
{
    // The flag and the list are reset before any callback runs: one that asks for a token again
    // can then start a new refresh with its own list, and the loop below walks a vector that
    // nobody appends to.
    m_refreshing = false;
    auto waiters = std::move(m_refreshWaiters);
    m_refreshWaiters.clear();

    std::optional<CloudError> failure;
    if (generation != m_generation) {
        // A sign-in or sign-out happened meanwhile: this answer is about a token we no longer hold.
    } else if (!reply.error) {
        // Starting from the held token keeps the user id, and the old refresh token stays when the
        // answer brings no new one.
        AuthToken token = *m_token;
        token.idToken = reply.body.value(u"id_token").toString();
        token.refreshToken = reply.body.value(u"refresh_token").toString(token.refreshToken);
        token.expiry = m_clock().addSecs(reply.body.value(u"expires_in").toString().toLongLong());
        if (!token.idToken.isEmpty())
            storeToken(std::move(token));
    } else if (reply.httpStatus == 400 && reply.refusedByService) {
        // Only the token service's own refusal ends the session; a 400 from anything in between
        // (a proxy's page) is a failed attempt like any other.
        qCDebug(lcCloud) << "token refresh refused, signing out:" << reply.error->text;
        failure = reply.error;
        ++m_generation;
        dropToken();
    } else {
        qCDebug(lcCloud) << "token refresh failed, keeping the current token:" << reply.error->text;
    }

    // m_token is read anew for each waiter, as an earlier callback may have signed out or
    // destroyed a later waiter's context. After a change of session the waiters get the new token
    // or the signed-out error; after a passing failure they get the old token, even if they forced
    // the refresh.
    for (auto& [context, done] : waiters) {
        if (!context)
            continue;
        if (failure)
            done(*failure);
        else if (m_token)
            done(m_token->idToken);
        else
            done(signedOutError());
    }
}

// Memory and store are updated before the signal, so a listener finds the new state. A refresh
// ends here too, so listeners can hear true repeatedly with no sign-out between.
void FirebaseAuth::storeToken(AuthToken token)
{
    m_token = std::move(token);
    m_store.write(*m_token);
    emit signInStateChanged(true);
}

void FirebaseAuth::dropToken()
{
    m_token.reset();
    m_store.remove();
    // Queued, unlike the signal in storeToken(): signOut() returns, and finishRefresh() answers
    // its waiters, before listeners hear of it.
    later(this, [this] { emit signInStateChanged(false); });
}

CloudError FirebaseAuth::signedOutError()
{
    return CloudError{
        QStringLiteral(
            "SignedOutException: Attempted to call a protected resource while signed out"),
        0, 0};
}

} // namespace mivo::cloud
