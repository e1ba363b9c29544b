// The reference for the start-up benchmark: a minimal Qt Quick Material window, an
// ApplicationWindow of the program's size with two text fields and a button, built with Qt Quick
// alone. Started by bench_startup exactly as the program is, and reports the same moments.
//
//   bench_startup_minimal WIDTH HEIGHT

#include "clock.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <cstdio>

int main(int argc, char** argv)
{
    using mivo::bench::nowNs;
    const qint64 entered = nowNs();
    if (argc < 3)
        return 2;
    const int width = QByteArray(argv[1]).toInt();
    const int height = QByteArray(argv[2]).toInt();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QGuiApplication application(argc, argv);
    const qint64 applicationMade = nowNs();

    QQmlApplicationEngine engine;
    engine.loadData(QStringLiteral(R"(
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    width: %1
    height: %2
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width * 2 / 3
        TextField { Layout.fillWidth: true; placeholderText: "Email" }
        TextField { Layout.fillWidth: true; placeholderText: "Password"; echoMode: TextInput.Password }
        Button { Layout.alignment: Qt.AlignHCenter; text: "Sign in" }
    }
}
)")
                        .arg(width)
                        .arg(height)
                        .toUtf8());
    auto* window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window)
        return 1;
    std::atomic<qint64> firstFrame{0};
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            qint64 none = 0;
            if (firstFrame.compare_exchange_strong(none, nowNs()))
                QMetaObject::invokeMethod(&application, &QCoreApplication::quit,
                                          Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    window->show();
    const qint64 shown = nowNs();
    QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(2); });
    const int code = application.exec();
    if (code != 0)
        return code;
    std::printf("FIRST_FRAME %lld minimal %lld %lld %lld\n", static_cast<long long>(firstFrame.load()),
                static_cast<long long>(shown), static_cast<long long>(entered),
                static_cast<long long>(applicationMade));
    std::fflush(stdout);
    return 0;
}
