/*
 * Signs in and then looks up the user in two chained calls, writing to AppState only when both
 * succeeded. The state object wraps this chain: its flag ignores further presses until one of the
 * callbacks clears it.
 */
#include "loginviewstate.h"

#include "appstate.h"

namespace mivo::app
{

void signIn(const QString& email, const QString& password, std::function<void()> onSuccess,
            std::function<void(const cloud::CloudError&)> onFailure, QObject* context)
{
    AppState* state = AppState::instance();
    cloud::AuthClient* auth = state->auth();
    // The copies made by [=] keep the callbacks usable after this function has returned.
    auth->signIn(email, password, context, [=](cloud::Failure failure) {
        if (failure) {
            onFailure(*failure);
            return;
        }
        auth->fetchUser(context, [=](cloud::Result<cloud::UserRecord> user) {
            if (!user) {
                onFailure(user.error());
                return;
            }
            // Set before onSuccess, so its handlers already find the current user.
            state->setCurrentUser(std::move(user).value());
            onSuccess();
        });
    });
}

void LoginViewState::setEmail(const QString& email)
{
    if (m_email == email)
        return;
    m_email = email;
    emit emailChanged();
}

void LoginViewState::setPassword(const QString& password)
{
    if (m_password == password)
        return;
    m_password = password;
    emit passwordChanged();
}

void LoginViewState::signIn()
{
    if (m_signingIn)
        return;
    setSigningIn(true);
    // The qualified name is needed: plain signIn would find the member, not the free function.
    mivo::app::signIn(
        m_email, m_password,
        [this] {
            setSigningIn(false);
            emit signedIn();
        },
        [this](const cloud::CloudError& error) {
            // Cleared before the signal, so a handler can start another attempt.
            setSigningIn(false);
            emit signInFailed(error.text);
        },
        this);
}

void LoginViewState::setSigningIn(bool on)
{
    if (m_signingIn == on)
        return;
    m_signingIn = on;
    emit signingInChanged();
}

} // namespace mivo::app
