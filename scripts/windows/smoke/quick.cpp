// Qt Quick with the Material style: a Window with a Material Button, loaded the way the program
// loads its screens. It must be rendered (software backend here), and the grab must show the
// button's accent colour.
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

static const char kQml[] = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    visible: true
    width: 320; height: 200; x: 20; y: 20
    title: "Mivo Quick smoke"
    Material.theme: Material.Light
    Material.accent: "#e91e63"
    Button {
        objectName: "button"
        anchors.centerIn: parent
        width: 200; height: 60
        text: "Mivo"
        highlighted: true
    }
}
)";

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("quick.png");
    QQmlApplicationEngine engine;
    engine.loadData(kQml);
    if (engine.rootObjects().isEmpty()) {
        std::printf("quick smoke: FAILED (the QML did not load)\n");
        return 1;
    }
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    std::printf("platform: %s, style: %s, backend: %s\n",
                qPrintable(QGuiApplication::platformName()), qPrintable(QQuickStyle::name()),
                qPrintable(QQuickWindow::sceneGraphBackend()));
    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] { ++frames; });
    QTimer::singleShot(3000, &app, [&] {
        const QImage image = window->grabWindow();
        // The highlighted Material button is filled with the accent colour.
        int accent = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(0xe9, 0x1e, 0x63))
                    ++accent;
        image.save(out);
        std::printf("frames: %d, grab %dx%d, accent pixels %d\n", frames, image.width(),
                    image.height(), accent);
        const int rc = (frames > 0 && accent > 1000) ? 0 : 1;
        std::printf("%s\n", rc == 0 ? "quick smoke: ok" : "quick smoke: FAILED");
        std::fflush(stdout);
        QCoreApplication::exit(rc);
    });
    return app.exec();
}
