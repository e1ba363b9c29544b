#pragma once

#include <journal.h>
#include <relaysettings.h>
#include <cloudclient.h>

#include <QObject>
#include <QQmlEngine>
#include <chrono>
#include <functional>
#include <optional>

namespace mivo::app
{

/// How the main screen relays: the program uses the defaults; tests move time and ports.
using RelaySettings = relay::RelaySettings;

/// Asks the operator where to save a file: the chosen path, or none when cancelled. The
/// program leaves it unset and the main screen opens its own dialog; tests answer it.
using SavePathChooser = std::function<void(std::function<void(std::optional<QString>)> chosen)>;

/// The program-wide values the screens share (the signed-in user, the chosen session number,
/// whether the relay listens), and the cloud client they reach it through. Lives for the whole
/// run; event loop only.
class AppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool hasUser READ hasUser NOTIFY currentUserChanged)
    /// The user row's text: "User :  " and the signed-in e-mail.
    Q_PROPERTY(QString userText READ userText NOTIFY currentUserChanged)
    Q_PROPERTY(bool hasSessionNumber READ hasSessionNumber NOTIFY sessionNumberChanged)
    Q_PROPERTY(bool serverListening READ serverListening NOTIFY serverListeningChanged)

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
    QString userText() const;

    const std::optional<qint64>& sessionNumber() const { return m_sessionNumber; }
    void setSessionNumber(std::optional<qint64> number);
    bool hasSessionNumber() const { return m_sessionNumber.has_value(); }
    QString sessionNumberText() const;

    /// True while the relay server listens; "Sign Out" and "Change" wait for it to stop.
    bool serverListening() const { return m_serverListening; }
    void setServerListening(bool listening);

    RelaySettings& relaySettings() { return m_relaySettings; }
    const SavePathChooser& savePathChooser() const { return m_savePathChooser; }
    void setSavePathChooser(SavePathChooser chooser) { m_savePathChooser = std::move(chooser); }

    /// The collection of one session of the signed-in operator, none while nobody is.
    std::optional<QString> sessionCollection(qint64 number) const;

    /// The private folder that holds the relay journals (the token file's); empty: none kept.
    void setJournalDirectory(QString directory) { m_journalDirectory = std::move(directory); }
    /// Where the relay journal of one session of the signed-in operator lives; unset while
    /// nobody is signed in or no folder is known.
    relay::JournalPlace journalPlace(qint64 number) const;

    /// Asks the cloud client to sign out. currentUser follows when the signed-out state
    /// arrives, not here.
    Q_INVOKABLE void signOut();

signals:
    void currentUserChanged();
    void sessionNumberChanged();
    void serverListeningChanged();

private:
    cloud::AuthClient* m_auth;
    cloud::Database* m_database;
    std::optional<cloud::UserRecord> m_currentUser;
    std::optional<qint64> m_sessionNumber;
    bool m_serverListening = false;
    RelaySettings m_relaySettings;
    SavePathChooser m_savePathChooser;
    QString m_journalDirectory;
};

} // namespace mivo::app
