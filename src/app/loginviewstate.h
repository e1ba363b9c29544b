#pragma once

#include <result.h>

#include <QObject>
#include <QQmlEngine>
#include <functional>

namespace mivo::app
{

/// Signs the operator in with the texts exactly as given, then fetches the user into
/// currentUser. Exactly one of the callbacks runs, unless the context goes first.
void signIn(const QString& email, const QString& password, std::function<void()> onSuccess,
            std::function<void(const cloud::CloudError&)> onFailure, QObject* context);

/// The login screen's state: its two field texts and the sign-in under way. Used only by
/// LoginView; every visit to the screen makes a new one.
class LoginViewState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    /// True while the "Sign In" progress dialog is up.
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY signingInChanged)

public:
    using QObject::QObject;

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString password() const { return m_password; }
    void setPassword(const QString& password);
    bool signingIn() const { return m_signingIn; }

    /// "Sign In" pressed.
    Q_INVOKABLE void signIn();

signals:
    void emailChanged();
    void passwordChanged();
    void signingInChanged();
    /// The sign-in and the user lookup succeeded: the session screen comes next.
    void signedIn();
    /// For the snack bar: the failure's text.
    void signInFailed(const QString& text);

private:
    void setSigningIn(bool on);

    QString m_email;
    QString m_password;
    bool m_signingIn = false;
};

} // namespace mivo::app
