/*
 * Keeps the one object through which screens share the signed-in user, the session number and the
 * listening flag, and gives the same object to C++ callers and to QML. The constructor registers
 * it and the destructor clears it, so it must exist before create() or any screen state runs.
 * Setters signal only real changes. The session path and the journal place are built from the
 * current user, so both are empty while nobody is signed in.
 */
#include "appstate.h"

namespace mivo::app
{

namespace
{
AppState* s_instance = nullptr;
}

AppState::AppState(cloud::AuthClient* auth, cloud::Database* database, QObject* parent)
    : QObject(parent), m_auth(auth), m_database(database)
{
    Q_ASSERT(!s_instance);
    s_instance = this;
}

AppState::~AppState()
{
    // From here on instance() gives null, which ~MainScreenState() tests for.
    if (s_instance == this)
        s_instance = nullptr;
}

AppState* AppState::instance()
{
    return s_instance;
}

AppState* AppState::create(QQmlEngine*, QJSEngine*)
{
    Q_ASSERT(s_instance);
    // The instance belongs to main (or the test), not to the engine.
    QJSEngine::setObjectOwnership(s_instance, QJSEngine::CppOwnership);
    return s_instance;
}

void AppState::setCurrentUser(std::optional<cloud::UserRecord> user)
{
    if (m_currentUser == user)
        return;
    m_currentUser = std::move(user);
    emit currentUserChanged();
}

void AppState::setSessionNumber(std::optional<qint64> number)
{
    // Two empty optionals compare equal, so clearing the number twice signals once at most.
    if (m_sessionNumber == number)
        return;
    m_sessionNumber = number;
    emit sessionNumberChanged();
}

QString AppState::userText() const
{
    // The cloud client can sign the operator out by itself while a screen with the row is shown.
    return QStringLiteral("User :  ") +
           (m_currentUser ? m_currentUser->email : QStringLiteral("(signed out)"));
}

QString AppState::sessionNumberText() const
{
    return m_sessionNumber ? QString::number(*m_sessionNumber) : QString();
}

void AppState::setServerListening(bool listening)
{
    if (m_serverListening == listening)
        return;
    m_serverListening = listening;
    emit serverListeningChanged();
}

std::optional<QString> AppState::sessionCollection(qint64 number) const
{
    if (!m_currentUser)
        return std::nullopt;
    // Number 7 gives the last segment "session_data_7", below the operator's own localId.
    return cloud::Database::reference({QStringLiteral("timing_sessions"), m_currentUser->localId,
                                       QStringLiteral("session_data_") + QString::number(number)});
}

relay::JournalPlace AppState::journalPlace(qint64 number) const
{
    if (!m_currentUser || m_journalDirectory.isEmpty())
        return {};
    return {m_journalDirectory, m_currentUser->localId, number};
}

void AppState::signOut()
{
    m_auth->signOut();
}

} // namespace mivo::app
