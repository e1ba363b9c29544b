#include "appstate.h"

namespace mivo::app {

namespace {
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
    if (m_sessionNumber == number)
        return;
    m_sessionNumber = number;
    emit sessionNumberChanged();
}

QString AppState::sessionNumberText() const
{
    return m_sessionNumber ? QString::number(*m_sessionNumber) : QString();
}

} // namespace mivo::app
