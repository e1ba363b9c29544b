#pragma once

#include <cloudclient.h>

#include <QObject>
#include <QQmlEngine>
#include <optional>

namespace mivo::app {

/// The program-wide values the screens share (the signed-in user, the chosen session number),
/// and the cloud client they reach it through. Lives for the whole run; event loop only.
class AppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool hasUser READ hasUser NOTIFY currentUserChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY currentUserChanged)
    Q_PROPERTY(bool hasSessionNumber READ hasSessionNumber NOTIFY sessionNumberChanged)
    Q_PROPERTY(QString sessionNumberText READ sessionNumberText NOTIFY sessionNumberChanged)

public:
    AppState(cloud::AuthClient* auth, cloud::Database* database, QObject* parent = nullptr);
    ~AppState() override;

    /// The instance QML sees; main (or a test) creates it before the engine loads anything.
    static AppState* instance();
    static AppState* create(QQmlEngine*, QJSEngine*);

    cloud::AuthClient* auth() const { return m_auth; }
    cloud::Database* database() const { return m_database; }

    const std::optional<cloud::UserRecord>& currentUser() const { return m_currentUser; }
    void setCurrentUser(std::optional<cloud::UserRecord> user);
    bool hasUser() const { return m_currentUser.has_value(); }
    QString userEmail() const { return m_currentUser ? m_currentUser->email : QString(); }

    const std::optional<qint64>& sessionNumber() const { return m_sessionNumber; }
    void setSessionNumber(std::optional<qint64> number);
    bool hasSessionNumber() const { return m_sessionNumber.has_value(); }
    QString sessionNumberText() const;

signals:
    void currentUserChanged();
    void sessionNumberChanged();

private:
    cloud::AuthClient* m_auth;
    cloud::Database* m_database;
    std::optional<cloud::UserRecord> m_currentUser;
    std::optional<qint64> m_sessionNumber;
};

} // namespace mivo::app
