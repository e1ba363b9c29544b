#pragma once

#include "storedtoken.h"
#include "viewdriver.h"

#include <localcloud.h>
#include <scopedenv.h>

#include <firebaseauth.h>
#include <firestore.h>
#include <program.h>

#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <optional>

namespace mivo::apptest
{

/// The real Firebase Authentication client against the local cloud.
inline std::unique_ptr<cloud::FirebaseAuth> localAuth(cloud::TokenStore& store)
{
    return std::make_unique<cloud::FirebaseAuth>(
        QString::fromLatin1(testsupport::LocalCloud::apiKey), store);
}

/// The real Cloud Firestore client against the local cloud, or through `host` (a loopback
/// proxy, say) when one is given.
inline std::unique_ptr<cloud::Firestore> localFirestore(cloud::AuthClient& auth,
                                                        const QString& host = QString())
{
    std::optional<testsupport::ScopedEnv> through;
    if (!host.isEmpty())
        through.emplace("FIRESTORE_EMULATOR_HOST", host);
    return std::make_unique<cloud::Firestore>(
        QString::fromLatin1(testsupport::LocalCloud::projectId), auth);
}

/// What start-up makes of the cloud in a test: a token store holding `stored` (none: nobody
/// signed in before) and the real clients against the local cloud. Tests put their own
/// recorders or hooks in between by replacing a part.
inline app::CloudFactory localCloud(std::optional<cloud::AuthToken> stored,
                                    const QString& firestoreHost = QString())
{
    app::CloudFactory factory;
    factory.openTokenStore = [stored](const QString&) {
        return std::make_unique<StoredToken>(stored);
    };
    factory.createAuth = [](cloud::TokenStore& store) { return localAuth(store); };
    factory.createDatabase = [firestoreHost](cloud::AuthClient& auth) {
        return localFirestore(auth, firestoreHost);
    };
    return factory;
}

/// One run of the program, started as main starts it, and a driver for its window.
struct ProgramRun {
    std::unique_ptr<app::Program> program;
    std::unique_ptr<ViewDriver> view;

    /// Starts the program with its data in `dataDirectory` and waits until its window is shown
    /// and, when `active`, has the focus. Why it did not get there; empty when it did.
    QString start(const QString& dataDirectory, app::CloudFactory cloud, bool active = true)
    {
        program = std::make_unique<app::Program>(dataDirectory, std::move(cloud));
        QSignalSpy shown(program.get(), &app::Program::windowShown);
        QSignalSpy failed(program.get(), &app::Program::failed);
        program->start();
        if (!QTest::qWaitFor([&] { return !shown.isEmpty() || !failed.isEmpty(); }, 30000))
            return QStringLiteral("the window did not show within 30 s");
        if (!failed.isEmpty())
            return QStringLiteral("start-up failed");
        view = std::make_unique<ViewDriver>(program->window());
        if (active && !QTest::qWaitForWindowActive(program->window()))
            return QStringLiteral("the window did not become active");
        return {};
    }
};

/// On the session screen, once it is there: the session number typed into its emptied field.
/// Why it could not be; empty when it was.
inline QString typeSessionNumber(ViewDriver& view, qint64 session, int waitMs)
{
    if (!QTest::qWaitFor([&] { return view.screen() == QLatin1String("sessionView"); }, waitMs))
        return QStringLiteral("no session screen but \"%1\"").arg(view.screen());
    QQuickItem* number = view.byObjectName(QStringLiteral("sessionNumberField"));
    if (!view.click(number))
        return QStringLiteral("the session number field cannot be clicked");
    view.keySequence(QKeySequence::SelectAll);
    view.key(Qt::Key_Backspace);
    if (!view.type(number, QString::number(session)))
        return QStringLiteral("the session number cannot be typed");
    return {};
}

/// The session number typed, and "Next" pressed.
inline QString chooseSession(ViewDriver& view, qint64 session, int waitMs)
{
    if (const QString failure = typeSessionNumber(view, session, waitMs); !failure.isEmpty())
        return failure;
    QQuickItem* next = view.named(QStringLiteral("Next"), "QQuickAbstractButton");
    if (!next || !next->isEnabled())
        return QStringLiteral("\"Next\" is missing or disabled");
    if (!view.click(next))
        return QStringLiteral("\"Next\" cannot be clicked");
    return {};
}

/// From the session screen to the main screen of `session`: "Next", and when asked to clear,
/// "No" (or "Clear Session" ticked and "Yes" when `clear`).
inline QString enterSession(ViewDriver& view, qint64 session, bool clear, int waitMs)
{
    if (const QString failure = chooseSession(view, session, waitMs); !failure.isEmpty())
        return failure;
    const auto button = [&view](const char* text) {
        return view.named(QString::fromLatin1(text), "QQuickAbstractButton");
    };
    const auto asked = [&view] {
        return view.byObjectName(QStringLiteral("customDialogContent")) != nullptr;
    };
    if (!QTest::qWaitFor([&] { return view.screen() == QLatin1String("mainScreen") || asked(); },
                         waitMs))
        return QStringLiteral("neither the main screen nor the clearing question came");
    if (asked()) {
        if (clear && !view.click(view.byObjectName(QStringLiteral("clearCheckBox"))))
            return QStringLiteral("\"Clear Session\" cannot be ticked");
        if (!view.click(button(clear ? "Yes" : "No")))
            return QStringLiteral("the clearing question cannot be answered");
    }
    if (!QTest::qWaitFor([&] { return view.screen() == QLatin1String("mainScreen"); }, waitMs))
        return QStringLiteral("no main screen but \"%1\"").arg(view.screen());
    return {};
}

} // namespace mivo::apptest
