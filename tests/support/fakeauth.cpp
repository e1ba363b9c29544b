/*
 * Answers HTTP requests for sign-in, token refresh and account lookup in the shapes of Firebase
 * Authentication's REST API. A connection goes through serve(), which waits for a whole request,
 * then answer(), which checks method and key and routes by path, then one handler, whose Answer is
 * written back before the connection closes. The handlers share the accounts and the table of
 * issued id tokens: sign-in and refresh fill the table through newIdToken(), and lookup reads it.
 * An account has to be added before the sign-in that uses it.
 */
#include "fakeauth.h"

#include "faketoken.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace mivo::testsupport
{

namespace
{

FakeAuth::Answer json(int status, const QJsonObject& body)
{
    return {status, "application/json; charset=UTF-8",
            QJsonDocument(body).toJson(QJsonDocument::Indented)};
}

// Google's error body: {"error": {"code", "message", "errors" or "status"/"details"}}.
FakeAuth::Answer googleError(int status, const QString& message, const QString& statusName,
                             const QString& reason = {})
{
    QJsonObject error{{u"code"_qs, status}, {u"message"_qs, message}};
    if (!statusName.isEmpty())
        error.insert(u"status"_qs, statusName);
    // The reason alone decides between "details" and "errors". TOKEN_EXPIRED has a status but no
    // reason, so its body carries "status" together with "errors".
    if (!reason.isEmpty())
        error.insert(u"details"_qs,
                     QJsonArray{QJsonObject{
                         {u"@type"_qs, u"type.googleapis.com/google.rpc.ErrorInfo"_qs},
                         {u"reason"_qs, reason},
                         {u"domain"_qs, u"googleapis.com"_qs}}});
    else
        error.insert(u"errors"_qs, QJsonArray{QJsonObject{{u"message"_qs, message},
                                                          {u"domain"_qs, u"global"_qs},
                                                          {u"reason"_qs, u"invalid"_qs}}});
    return json(status, QJsonObject{{u"error"_qs, error}});
}

} // namespace

// An unlisted name is not refused: it falls through to the last line and becomes the message of a
// 400 error, so a misspelt name still yields a well-formed answer.
FakeAuth::Answer FakeAuth::realAnswer(const QString& name)
{
    // The code word is followed by " : " and prose, so a client that compares the whole message
    // with the code word will not recognise it.
    if (name == u"TOO_MANY_ATTEMPTS_TRY_LATER")
        return googleError(
            400,
            u"TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled "
            "due to many failed login attempts. You can immediately restore it by resetting your "
            "password or you can try again later."_qs,
            {});
    if (name == u"API_KEY_INVALID")
        return googleError(400, u"API key not valid. Please pass a valid API key."_qs,
                           u"INVALID_ARGUMENT"_qs, u"API_KEY_INVALID"_qs);
    if (name == u"API_KEY_RESTRICTED")
        return googleError(403,
                           u"Requests from this Android client application <empty> are blocked."_qs,
                           u"PERMISSION_DENIED"_qs, u"API_KEY_ANDROID_APP_BLOCKED"_qs);
    if (name == u"TOKEN_EXPIRED" || name == u"USER_DISABLED")
        return googleError(400, name, u"INVALID_ARGUMENT"_qs);
    // The body is not JSON, so a client has only the status and content type to go by.
    if (name == u"PROXY_PAGE")
        return {400, "text/html; charset=UTF-8",
                "<!DOCTYPE html>\n<html><head><title>400 Bad Request</title></head>"
                "<body><h1>Bad Request</h1><p>Your client has issued a malformed or illegal "
                "request.</p></body></html>\n"};
    return googleError(400, name, {}); // INVALID_LOGIN_CREDENTIALS and other bare code words
}

FakeAuth::FakeAuth(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting connections, hence the loop.
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            // The server is the parent of its sockets and would otherwise keep them until it is
            // destroyed itself.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
}

FakeAuth::~FakeAuth() = default;

bool FakeAuth::start()
{
    // Port 0 lets the system choose a free port; host() has a usable port only after this has
    // succeeded.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

QString FakeAuth::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_server->serverPort());
}

QString FakeAuth::addAccount(const QString& email, const QString& password)
{
    // With distinct e-mails the ids count up: fake-user-1, then fake-user-2.
    const QString localId = QStringLiteral("fake-user-%1").arg(m_accounts.size() + 1);
    m_accounts.insert(email, {localId, email, password});
    return localId;
}

// One request per connection is all QNetworkAccessManager needs when told to close.
void FakeAuth::serve(QTcpSocket* socket)
{
    // Peeking leaves the bytes in the socket, so when a request comes in pieces the next readyRead
    // sees it again from its start.
    const QByteArray data = socket->peek(socket->bytesAvailable());
    const qsizetype headerEnd = data.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    // Stays 0 without a Content-Length header, and the request then counts as complete at the
    // blank line.
    qsizetype length = 0;
    for (const QByteArray& line : lines)
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    // The 4 is the blank line's "\r\n\r\n". With headerEnd at 200 and a length of 50, nothing is
    // answered before 254 bytes are there.
    if (data.size() < headerEnd + 4 + length)
        return;
    // Takes the request out of the buffer now that it is complete, so that it is not answered a
    // second time.
    socket->readAll();
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const Answer reply = answer(requestLine.value(0), requestLine.value(1),
                                data.mid(headerEnd + 4, length));
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) +
                     (reply.status == 200 ? " OK" : " Error") + "\r\nContent-Type: " +
                     reply.contentType + "\r\nContent-Length: " +
                     QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                     reply.body;
    socket->write(out);
    // Qt closes the connection only after the pending bytes are written, so the answer is not cut
    // off.
    socket->disconnectFromHost();
}

FakeAuth::Answer FakeAuth::answer(const QByteArray& method, const QByteArray& target,
                                  const QByteArray& body)
{
    const QUrl url(QString::fromLatin1(target));
    if (method != "POST")
        return googleError(404, u"Not Found"_qs, u"NOT_FOUND"_qs);
    // The key is checked before the path: a wrong key on an unknown path gets API_KEY_INVALID, not
    // 404.
    if (QUrlQuery(url).queryItemValue(u"key"_qs) != QLatin1String(apiKey))
        return realAnswer(u"API_KEY_INVALID"_qs);
    const QString path = url.path();
    // Only the end of the path is compared, because clients of an auth emulator put the real
    // service's host name in front of it.
    if (path.endsWith(u"/accounts:signInWithPassword"))
        return signIn(body);
    if (path.endsWith(u"/securetoken.googleapis.com/v1/token"))
        return refresh(body);
    if (path.endsWith(u"/accounts:lookup"))
        return lookup(body);
    return googleError(404, u"Not Found"_qs, u"NOT_FOUND"_qs);
}

FakeAuth::Answer FakeAuth::signIn(const QByteArray& body)
{
    // Counted before anything is decided, so sign-ins that are refused or get the set answer are
    // in signIns() too.
    ++m_signIns;
    if (m_signInAnswer)
        return *m_signInAnswer;
    const QJsonObject request = QJsonDocument::fromJson(body).object();
    const auto it = m_accounts.constFind(request.value(u"email").toString());
    // An unknown e-mail and a wrong password give the same answer, so a client cannot tell them
    // apart.
    if (it == m_accounts.cend() || it->password != request.value(u"password").toString())
        return realAnswer(u"INVALID_LOGIN_CREDENTIALS"_qs);
    return json(200, {{u"kind"_qs, u"identitytoolkit#VerifyPasswordResponse"_qs},
                      {u"localId"_qs, it->localId},
                      {u"email"_qs, it->email},
                      {u"idToken"_qs, newIdToken(it->localId)},
                      {u"registered"_qs, true},
                      {u"refreshToken"_qs, u"refresh-"_qs + it->localId},
                      {u"expiresIn"_qs, QString::number(m_lifetimeSeconds)}});
}

FakeAuth::Answer FakeAuth::refresh(const QByteArray& body)
{
    ++m_refreshes;
    if (m_refreshAnswer)
        return *m_refreshAnswer;
    const QUrlQuery form(QString::fromUtf8(body));
    const QString refreshToken =
        form.queryItemValue(u"refresh_token"_qs, QUrl::FullyDecoded);
    if (!refreshToken.startsWith(u"refresh-"))
        return realAnswer(u"INVALID_REFRESH_TOKEN"_qs);
    // The refresh token holds the local id itself: "refresh-fake-user-1" without its first 8
    // characters is "fake-user-1". No table of refresh tokens is needed, and the same one is
    // handed back each time.
    const QString localId = refreshToken.mid(8);
    return json(200, {{u"access_token"_qs, u"access"_qs},
                      {u"expires_in"_qs, QString::number(m_lifetimeSeconds)},
                      {u"token_type"_qs, u"Bearer"_qs},
                      {u"refresh_token"_qs, refreshToken},
                      {u"id_token"_qs, newIdToken(localId)},
                      {u"user_id"_qs, localId},
                      {u"project_id"_qs, u"0"_qs}});
}

FakeAuth::Answer FakeAuth::lookup(const QByteArray& body)
{
    // An unknown id token gives an empty local id, which matches no account, since addAccount()
    // makes ids that start with "fake-user-".
    const QString localId = m_idTokens.value(
        QJsonDocument::fromJson(body).object().value(u"idToken").toString());
    // m_accounts is keyed by e-mail, so finding a local id takes a walk through the values.
    for (const Account& account : std::as_const(m_accounts))
        if (account.localId == localId)
            return json(200, {{u"users"_qs, QJsonArray{QJsonObject{
                                                 {u"localId"_qs, localId},
                                                 {u"email"_qs, account.email}}}}});
    return realAnswer(u"INVALID_ID_TOKEN"_qs);
}

QString FakeAuth::newIdToken(const QString& localId)
{
    // The lifetime is widened before the multiplication, since as an int the milliseconds would
    // overflow from about 24 days on. The serial differs for each token, even for two made in the
    // same millisecond.
    const QString token = QString::fromStdString(
        faketoken::make(faketoken::nowMs() + qint64(m_lifetimeSeconds) * 1000, ++m_serial));
    m_idTokens.insert(token, localId);
    return token;
}

} // namespace mivo::testsupport
