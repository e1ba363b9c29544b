// A QGuiApplication window on the "windows" platform: it must be exposed and painted, and the
// screen grab must show what it painted. Also says which TLS backends QtNetwork has.
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRasterWindow>
#include <QScreen>
#include <QSslSocket>
#include <QTimer>
#include <cstdio>

namespace {
// Both painted and compared with the grabbed pixel, so the check follows any change of colour.
const QColor kFill(0x3f, 0x51, 0xb5);

class Window : public QRasterWindow
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), kFill);
        p.setPen(Qt::white);
        p.drawText(QRect(QPoint(0, 0), size()), Qt::AlignCenter, QStringLiteral("Mivo smoke"));
        ++paints;
    }
};
} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gui.png");
    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));
    std::printf("tls backends: %s (active: %s), ssl %s\n",
                qPrintable(QSslSocket::availableBackends().join(QLatin1Char(','))),
                qPrintable(QSslSocket::activeBackend()),
                QSslSocket::supportsSsl() ? "supported" : "not supported");
    Window w;
    w.setTitle(QStringLiteral("Mivo smoke"));
    w.resize(320, 200);
    w.setPosition(20, 20);
    w.show();
    int rc = 1;
    // The timer can fire only inside exec(), which leaves the window two seconds of event handling
    // to appear and paint. The captured locals outlive it because main stays in exec() until the
    // exit call.
    QTimer::singleShot(2000, &app, [&] {
        // Window id 0 grabs from the screen itself, so the picture shows what was really displayed
        // there.
        const QPixmap grab = w.screen()->grabWindow(0, w.x(), w.y(), w.width(), w.height());
        const QImage image = grab.toImage();
        // Near the left edge at half height, clear of the centred text: (10, 100) in a 320 by 200
        // grab. A null grab gives an invalid colour, which differs from kFill and fails the test.
        const QColor centreLeft = image.isNull() ? QColor() : image.pixelColor(10, image.height() / 2);
        std::printf("paints: %d, grab %dx%d, pixel %s\n", w.paints, image.width(), image.height(),
                    qPrintable(centreLeft.name()));
        if (!image.isNull())
            image.save(out);
        rc = (w.paints > 0 && centreLeft == kFill) ? 0 : 1;
        std::printf("%s\n", rc == 0 ? "gui smoke: ok" : "gui smoke: FAILED");
        std::fflush(stdout);
        // This value becomes the result of exec() and so the exit code.
        QCoreApplication::exit(rc);
    });
    return app.exec();
}
