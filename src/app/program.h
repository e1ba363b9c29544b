#pragma once

#include "appstate.h"

#include <cloudclient.h>
#include <tokenstore.h>

#include <QObject>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace mivo::app
{

/// How start-up makes the cloud objects. The program's own come from defaultCloud(); tests
/// give theirs.
struct CloudFactory {
    /// May give null or throw: start-up then falls back to the in-memory token store.
    std::function<std::unique_ptr<cloud::TokenStore>(const QString& dataDirectory)> openTokenStore;
    std::function<std::unique_ptr<cloud::AuthClient>(cloud::TokenStore&)> createAuth;
    std::function<std::unique_ptr<cloud::Database>(cloud::AuthClient&)> createDatabase;
};

/// The start-up sequence, from the data directory to the shown window with its first screen,
/// and the objects that live for the whole run.
class Program : public QObject
{
    Q_OBJECT
public:
    static constexpr QSize windowSize{400, 530};
    static QString windowTitle();

    /// Application-wide settings that must precede the QGuiApplication: name, style, locale.
    static void prepareApplication();
    /// The documents folder followed by "mivoServerInterface"; empty when the system names no
    /// documents folder.
    static QString defaultDataDirectory();
    static CloudFactory defaultCloud();

    Program(QString dataDirectory, CloudFactory cloud, QObject* parent = nullptr);
    ~Program() override;

    /// Runs the sequence; windowShown() or failed() tells when it is over.
    void start();

    cloud::TokenStore* tokenStore() const { return m_tokenStore.get(); }
    cloud::AuthClient* auth() const { return m_auth.get(); }
    cloud::Database* database() const { return m_database.get(); }
    AppState* appState() const { return m_appState.get(); }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }
    QQuickWindow* window() const { return m_window; }

signals:
    void windowShown();
    void failed();

private:
    void createCloud();
    void signInStateHandler(bool signedIn);
    void showRoot();
    /// Looks the signed-in user up into currentUser ("error: " on the debug output on failure).
    void fetchCurrentUser(std::function<void()> then);

    QString m_dataDirectory;
    CloudFactory m_cloud;
    // Declared in creation order; destroyed the other way round, the engine first.
    std::unique_ptr<cloud::TokenStore> m_tokenStore;
    std::unique_ptr<cloud::AuthClient> m_auth;
    std::unique_ptr<cloud::Database> m_database;
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
};

/// Fixes the window's size, buttons, title and title bar the way the program wants them.
void setUpWindow(QQuickWindow* window);

} // namespace mivo::app
