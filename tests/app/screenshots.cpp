// Takes the pictures of the screens in docs/screenshots: the real program against the local
// cloud, driven like an operator would. Run it under Xvfb (make-screenshots.sh), not offscreen:
// the Material style needs the OpenGL renderer to draw its bars and buttons.
//
//   mivo_screenshots OUTPUT_DIRECTORY

#include "programrun.h"
#include "viewdriver.h"

#include <localcloud.h>

#include <appstate.h>

#include <QDir>
#include <QGuiApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;

namespace
{

bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 300 && !condition(); ++i)
        QTest::qWait(50);
    return condition();
}

// Lets animations (page moves, the floating label, the check mark) come to rest.
void settle()
{
    QTest::qWait(800);
}

bool save(QQuickWindow* window, const QString& path)
{
    const bool ok = window->grabWindow().save(path);
    qInfo().noquote() << (ok ? "wrote" : "could not write") << path;
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    app::Program::prepareApplication();
    QGuiApplication application(argc, argv);
    if (application.arguments().size() != 2) {
        qCritical("usage: mivo_screenshots OUTPUT_DIRECTORY");
        return 2;
    }
    const QDir out(application.arguments().at(1));

    testsupport::LocalCloud cloud;
    if (!cloud.start()) {
        qCritical().noquote() << cloud.errorString();
        return 1;
    }
    const auto account =
        cloud.createAccount(QStringLiteral("operator@example.com"), QStringLiteral("secret"));
    const QString session7 =
        QStringLiteral("timing_sessions/%1/session_data_7").arg(account.localId);
    // A small race in session 7: finishes on two channels, and one device message, which counts
    // in the session but gives no line.
    QList<QJsonObject> race;
    const qint64 tenFifteen = qint64(10 * 3600 + 15 * 60) * 10000;
    const int bibs[] = {12, 7, 31, 4, 118, 56, 23, 9, 77, 140, 3, 65};
    for (int i = 0; i < 12; ++i)
        race << testsupport::LocalCloud::timeRecord(bibs[i], i + 1, i % 2 + 1,
                                                    tenFifteen + i * 173457 + (i % 3) * 1234);
    race << testsupport::LocalCloud::timeRecord(0, 0, 1, tenFifteen + 250000, 3);
    cloud.writeDocuments(session7, race);

    apptest::ProgramRun run;
    if (const QString failure =
            run.start(QDir::tempPath(), apptest::localCloud(std::nullopt), false);
        !failure.isEmpty()) {
        qCritical().noquote() << failure;
        return 1;
    }
    app::Program& program = *run.program;
    apptest::ViewDriver& view = *run.view;
    // Under a bare Xvfb no window manager activates the window; giving it the chance is enough.
    (void)QTest::qWaitForWindowActive(program.window());
    bool ok = true;

    // Login, with the e-mail typed.
    waitFor([&] { return view.screen() == QLatin1String("loginView"); });
    ok &= view.type(view.named(QStringLiteral("Email")), account.email);
    ok &= view.type(view.named(QStringLiteral("Password")), QStringLiteral("secret"));
    settle();
    ok &= save(program.window(), out.filePath(QStringLiteral("login.png")));

    // Session selection, the number typed.
    ok &= view.click(view.named(QStringLiteral("Sign In")));
    ok &= apptest::typeSessionNumber(view, 7, 15000).isEmpty();
    settle();
    ok &= save(program.window(), out.filePath(QStringLiteral("session.png")));

    // The clearing question, box ticked.
    ok &= view.click(view.named(QStringLiteral("Next")));
    ok &= waitFor(
        [&] { return view.byObjectName(QStringLiteral("customDialogContent")) != nullptr; });
    settle();
    ok &= view.click(view.named(QStringLiteral("Clear Session"), "QQuickCheckBox"));
    settle();
    ok &= save(program.window(), out.filePath(QStringLiteral("clear-session.png")));

    // The main screen, reached with "No": the relay started and a timing application connected.
    // The program's port when it is free, else any.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, program.appState()->relaySettings().port)) {
        probe.listen(QHostAddress::LocalHost, 0);
        program.appState()->relaySettings().port = probe.serverPort();
    }
    probe.close();
    const auto title = [&] {
        QQuickItem* item = view.byObjectName(QStringLiteral("appBarTitle"));
        return item ? item->property("text").toString() : QString();
    };
    ok &= view.click(view.named(QStringLiteral("No")));
    ok &= waitFor([&] { return view.screen() == QLatin1String("mainScreen"); });
    ok &= waitFor([&] { return view.named(QStringLiteral("Times in Session: 13")) != nullptr; });
    ok &= view.click(view.named(QStringLiteral("Start"), "QQuickAbstractButton"));
    ok &= waitFor([&] { return view.named(QStringLiteral("Yes"), "QQuickAbstractButton"); });
    settle();
    ok &= view.click(view.named(QStringLiteral("Yes"), "QQuickAbstractButton"));
    ok &= waitFor([&] { return title().startsWith(QLatin1String("Listen on")); });
    QTcpSocket client;
    QByteArray received;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, program.appState()->relaySettings().port);
    ok &= waitFor([&] { return title().endsWith(QLatin1String("is connected")); });
    ok &= waitFor([&] { return received.count('\n') == 12; });
    settle();
    ok &= save(program.window(), out.filePath(QStringLiteral("main.png")));
    client.disconnectFromHost();

    return ok ? 0 : 1;
}
