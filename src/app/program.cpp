#include "program.h"

#include <boxtokenstore.h>
#include <firebaseauth.h>
#include <firestoremodule.h>
#include <lazydatabase.h>

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <dwmapi.h>
#endif

namespace mivo::app
{

Q_LOGGING_CATEGORY(lcApp, "mivo.app")

namespace
{

const QString rootUrl = QStringLiteral("qrc:/qt/qml/Mivo/qml/MainApp.qml");

void printError(const cloud::CloudError& error)
{
    qCDebug(lcApp).noquote() << QStringLiteral("error: ") + error.text;
}

// The views ask for the family "RobotoMono"; the file names its family "Roboto Mono".
void registerFonts()
{
    const QString file = QStringLiteral(":/mivo/fonts/RobotoMono-Regular.ttf");
    const QStringList families =
        QFontDatabase::applicationFontFamilies(QFontDatabase::addApplicationFont(file));
    if (families.isEmpty())
        qCWarning(lcApp) << "the font" << file << "could not be loaded";
    for (const QString& family : families)
        QFont::insertSubstitution(QStringLiteral("RobotoMono"), family);
}

} // namespace

QString Program::windowTitle()
{
    return QStringLiteral("Mivo Server Interface V" MIVO_VERSION);
}

void Program::prepareApplication()
{
    // The application title; the window's own title is set apart, in setUpWindow().
    QCoreApplication::setApplicationName(QStringLiteral("Mivo app"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

QString Program::defaultDataDirectory()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        return {};
    return QDir::toNativeSeparators(documents + QStringLiteral("/mivoServerInterface"));
}

CloudFactory Program::defaultCloud()
{
    CloudFactory factory;
    factory.openTokenStore = tokenbox::openTokenStore;
    factory.createAuth = [](cloud::TokenStore& store) -> std::unique_ptr<cloud::AuthClient> {
        return std::make_unique<cloud::FirebaseAuth>(QStringLiteral(MIVO_FIREBASE_API_KEY), store);
    };
    // The Firestore client lives in a module of its own, opened at the first database call:
    // the login screen comes up without gRPC and its libraries.
    factory.createDatabase = [](cloud::AuthClient& auth) -> std::unique_ptr<cloud::Database> {
        return std::make_unique<firestoreloader::LazyDatabase>([&auth] {
            return firestoreloader::firestoremodule::open(QStringLiteral(MIVO_FIREBASE_PROJECT_ID),
                                                      auth);
        });
    };
    return factory;
}

Program::Program(QString dataDirectory, CloudFactory cloud, QObject* parent)
    : QObject(parent), m_dataDirectory(std::move(dataDirectory)), m_cloud(std::move(cloud))
{
}

Program::~Program() = default;

void Program::start()
{
    registerFonts();
    createCloud();
    m_appState = std::make_unique<AppState>(m_auth.get(), m_database.get());
    m_appState->setJournalDirectory(m_dataDirectory);

    connect(m_auth.get(), &cloud::AuthClient::signInStateChanged, this,
            &Program::signInStateHandler);

    // With a stored token the window waits for the user lookup, so that the first screen
    // already knows who is signed in.
    if (!m_auth->isSignedIn()) {
        showRoot();
        return;
    }
    fetchCurrentUser([this] { showRoot(); });
}

void Program::fetchCurrentUser(std::function<void()> then)
{
    m_auth->fetchUser(this, [this, then = std::move(then)](cloud::Result<cloud::UserRecord> user) {
        if (user)
            m_appState->setCurrentUser(std::move(user).value());
        else
            printError(user.error());
        if (then)
            then();
    });
}

void Program::createCloud()
{
    // Whatever goes wrong with the persistent store, the program still runs, on a store that
    // forgets; nothing is shown or printed.
    if (!m_dataDirectory.isEmpty() && m_cloud.openTokenStore) {
        try {
            m_tokenStore = m_cloud.openTokenStore(m_dataDirectory);
            if (m_tokenStore)
                m_auth = m_cloud.createAuth(*m_tokenStore);
        } catch (...) {
            m_auth.reset();
        }
    }
    if (!m_auth) {
        m_tokenStore = std::make_unique<cloud::MemoryTokenStore>();
        m_auth = m_cloud.createAuth(*m_tokenStore);
    }
    // The database side asks the authentication side for a token at every call, so it must
    // come second.
    m_database = m_cloud.createDatabase(*m_auth);
}

void Program::signInStateHandler(bool signedIn)
{
    if (!signedIn) {
        m_appState->setCurrentUser(std::nullopt);
        return;
    }
    fetchCurrentUser({});
}

void Program::showRoot()
{
    // The root is the window itself: loading it builds the first screen in a hidden window,
    // which is then set up and shown.
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    m_engine->load(QUrl(rootUrl));
    const auto roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!m_window) {
        qCWarning(lcApp) << "the application root could not be loaded";
        emit failed();
        return;
    }
    setUpWindow(m_window);
    m_window->show();
    m_window->requestActivate();
    emit windowShown();
}

void setUpWindow(QQuickWindow* window)
{
    // Minimisable, not maximisable, not resizable.
    window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                     Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window->setMinimumSize(Program::windowSize);
    window->setMaximumSize(Program::windowSize);
    window->resize(Program::windowSize);
#ifdef Q_OS_WIN
    // DWMWA_USE_IMMERSIVE_DARK_MODE; older systems ignore it.
    const BOOL dark = TRUE;
    DwmSetWindowAttribute(reinterpret_cast<HWND>(window->winId()), 20, &dark, sizeof dark);
#endif
    window->setTitle(Program::windowTitle());
}

} // namespace mivo::app
