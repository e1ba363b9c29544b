#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace mivo::testsupport
{

/// Firebase Authentication's REST API as the real service answers, on a free loopback port (for
/// FIREBASE_AUTH_EMULATOR_HOST): e-mail sign-in, user lookup and token refresh, with id tokens
/// of a short lifetime that FakeFirestore checks, and the real service's error bodies on demand.
/// Runs on the Qt event loop of the thread that made it.
class FakeAuth final : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* apiKey = "demo-api-key";

    /// One HTTP answer.
    struct Answer {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
    };
    /// The real answers the program must understand, by name: "INVALID_LOGIN_CREDENTIALS",
    /// "TOO_MANY_ATTEMPTS_TRY_LATER", "API_KEY_INVALID", "API_KEY_RESTRICTED", "USER_DISABLED",
    /// "TOKEN_EXPIRED" (the service's JSON errors) and "PROXY_PAGE" (a 400 HTML page from
    /// something in between).
    static Answer realAnswer(const QString& name);

    explicit FakeAuth(QObject* parent = nullptr);
    ~FakeAuth() override;

    bool start();
    /// "127.0.0.1:PORT"
    QString host() const;

    /// An account that can sign in; returns its local id.
    QString addAccount(const QString& email, const QString& password);
    /// The lifetime of the id tokens it issues (its "expiresIn"); 3600 by default.
    void setTokenLifetime(int seconds) { m_lifetimeSeconds = seconds; }
    /// While set, every sign-in (or refresh) gets this answer instead.
    void setSignInAnswer(std::optional<Answer> answer) { m_signInAnswer = std::move(answer); }
    void setRefreshAnswer(std::optional<Answer> answer) { m_refreshAnswer = std::move(answer); }

    int signIns() const { return m_signIns; }
    int refreshes() const { return m_refreshes; }

private:
    void serve(QTcpSocket* socket);
    Answer answer(const QByteArray& method, const QByteArray& target, const QByteArray& body);
    Answer signIn(const QByteArray& body);
    Answer refresh(const QByteArray& body);
    Answer lookup(const QByteArray& body);
    QString newIdToken(const QString& localId);

    QTcpServer* m_server;
    int m_lifetimeSeconds = 3600;
    std::optional<Answer> m_signInAnswer;
    std::optional<Answer> m_refreshAnswer;
    struct Account {
        QString localId;
        QString email;
        QString password;
    };
    QHash<QString, Account> m_accounts; ///< by e-mail
    QHash<QString, QString> m_idTokens; ///< id token -> local id
    int m_signIns = 0;
    int m_refreshes = 0;
    qint64 m_serial = 0;
};

} // namespace mivo::testsupport
