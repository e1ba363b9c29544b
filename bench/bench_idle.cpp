// The quiet main screen: what it costs while nothing happens, the frames it draws while lines
// come in, and what it costs once a burst of lines is in; at several session sizes, on the
// platform given (X11, on Xvfb under scripts/bench.sh, by default).
//
//   bench_idle [--sizes 0,2000,100000] [--quiet S] [--settle S] [--live M] [--burst B]
//              [--platform P] [--json FILE]
//                                  (defaults: 10 s quiet, 3 s settle, 20 live lines, 1000 burst)
//
// Each size runs in a process of its own (this program with --child): the real program (Program,
// the real QML) with a cloud that is always signed in, against a Listen stand-in in this parent
// process that holds the session's records, so that the child's CPU time is the program's alone
// (the X server's work for each frame is not in it). The child opens the main screen the way the
// session screen does and waits until every record is in the output box; the pointer is outside
// the window, no relay client is connected and the relay server is off. Then, in turn:
//   quiet:  the screen left to settle, then the CPU time of the process (every thread) and of its
//           main thread over the quiet span, and the frames swapped meanwhile;
//   live:   M records sent one every 100 ms; the frames swapped from the first one until a
//           second after the last is in the box;
//   burst:  B records sent at once; once they are in the box and a second has passed, the same
//           figures as for quiet over another quiet span.

#include "clock.h"
#include "fixedauth.h"
#include "listenserver.h"
#include "results.h"

#include <firestore.h>
#include <program.h>

#include <QCommandLineParser>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <time.h>

Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;

namespace
{

const char* const collection = "timing_sessions/u/session_data_1";
constexpr int liveIntervalMs = 100;

using bench::threadCpuNs;

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    const std::int64_t until = bench::nowNs() + std::int64_t(timeoutMs) * 1000000;
    while (!done() && bench::nowNs() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

/// Runs the event loop for `ms`, as the program's own loop would run.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/// What the window costs over `ms` of the event loop.
QJsonObject quietSpan(int ms, const std::atomic<int>& frames)
{
    const int frames0 = frames.load();
    const std::int64_t cpu0 = bench::cpuNs();
    const std::int64_t main0 = threadCpuNs();
    const std::int64_t wall0 = bench::nowNs();
    runFor(ms);
    const double wallS = double(bench::nowNs() - wall0) / 1e9;
    const int drawn = frames.load() - frames0;
    return {{QStringLiteral("seconds"), wallS},
            {QStringLiteral("cpu_percent"), 100 * double(bench::cpuNs() - cpu0) / 1e9 / wallS},
            {QStringLiteral("main_thread_cpu_percent"),
             100 * double(threadCpuNs() - main0) / 1e9 / wallS},
            {QStringLiteral("frames"), drawn},
            {QStringLiteral("frames_per_s"), drawn / wallS}};
}

struct ChildOptions {
    int records = 0;
    int quietMs = 10000;
    int settleMs = 3000;
    int live = 20;
    int burst = 1000;
};

// The measured program: the main screen of session 1 holding `records` records.
int runChild(int argc, char** argv, const ChildOptions& o)
{
    app::Program::prepareApplication();
    QGuiApplication application(argc, argv);
    auto fail = [](const QString& why) {
        say("ERROR " + why.toUtf8());
        return 1;
    };

    app::CloudFactory factory;
    factory.openTokenStore = [](const QString&) {
        return std::make_unique<cloud::MemoryTokenStore>();
    };
    factory.createAuth = [](cloud::TokenStore&) -> std::unique_ptr<cloud::AuthClient> {
        return std::make_unique<bench::FixedAuth>();
    };
    factory.createDatabase = [](cloud::AuthClient& auth) -> std::unique_ptr<cloud::Database> {
        return std::make_unique<cloud::Firestore>(
            QString::fromLatin1(bench::ListenServer::projectId), auth);
    };
    QTemporaryDir dataDirectory;
    app::Program program(dataDirectory.path(), factory);
    bool shown = false;
    QObject::connect(&program, &app::Program::windowShown, [&] { shown = true; });
    program.start();
    if (!waitFor([&] { return shown; }, 30000))
        return fail(QStringLiteral("the window did not show"));
    QQuickWindow* window = program.window();
    // The pointer away from the window, as when the operator works in the timing application.
    const QRect frame = window->frameGeometry();
    QCursor::setPos(window->screen(), frame.right() + 200, frame.bottom() + 100);

    // frameSwapped comes from the render thread where there is one.
    std::atomic<int> frames{0};
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [&] { frames.fetch_add(1); },
        Qt::DirectConnection);

    // Open the main screen on session 1, as the session screen does.
    program.appState()->setSessionNumber(1);
    QObject* mainScreen = qmlContext(window)->objectForName(QStringLiteral("mainScreen"));
    if (!mainScreen)
        return fail(QStringLiteral("no main screen component"));
    QMetaObject::invokeMethod(window, "replaceScreen",
                              Q_ARG(QVariant, QVariant::fromValue(mainScreen)));
    QQuickItem* box = nullptr;
    auto linesInBox = [&] { return box ? box->property("count").toInt() : -1; };
    const std::int64_t opened = bench::nowNs();
    if (!waitFor(
            [&] {
                auto* stack = window->findChild<QQuickItem*>(QStringLiteral("screenStack"));
                auto* screen =
                    stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
                if (!screen || screen->objectName() != QLatin1String("mainScreen"))
                    return false;
                box = screen->findChild<QQuickItem*>(QStringLiteral("serverOutput"));
                return linesInBox() == o.records;
            },
            180000))
        return fail(QStringLiteral("the box did not show the %1 lines (it showed %2)")
                        .arg(o.records)
                        .arg(linesInBox()));
    const double loadS = double(bench::nowNs() - opened) / 1e9;
    runFor(o.settleMs);
    QJsonObject result{{QStringLiteral("records"), o.records},
                       {QStringLiteral("platform"), QGuiApplication::platformName()},
                       {QStringLiteral("load_s"), loadS},
                       {QStringLiteral("quiet"), quietSpan(o.quietMs, frames)}};

    // Lines one by one: the parent sends them once asked.
    int expected = o.records;
    if (o.live > 0) {
        const int frames0 = frames.load();
        say("LIVE");
        expected += o.live;
        if (!waitFor([&] { return linesInBox() == expected; }, 60000))
            return fail(QStringLiteral("the %1 live lines did not reach the box").arg(o.live));
        runFor(1000);
        result[QStringLiteral("live_frames")] = frames.load() - frames0;
    }
    if (o.burst > 0) {
        say("BURST");
        expected += o.burst;
        if (!waitFor([&] { return linesInBox() == expected; }, 60000))
            return fail(QStringLiteral("the burst of %1 lines did not reach the box").arg(o.burst));
        runFor(1000);
        result[QStringLiteral("after_burst")] = quietSpan(o.quietMs, frames);
    }
    say("RESULT " + QJsonDocument(result).toJson(QJsonDocument::Compact));
    return 0;
}

/// One size: the stand-in here, the program in a child process.
QJsonObject measure(const QString& platform, const ChildOptions& o)
{
    QJsonObject out{{QStringLiteral("records"), o.records}};
    bench::ListenServer server(collection, o.records);
    if (!server.start()) {
        out[QStringLiteral("error")] = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("FIRESTORE_EMULATOR_HOST"), QString::fromStdString(server.host()));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);

    QEventLoop loop;
    QByteArray result;
    QString error;
    QTimer pusher;
    pusher.setInterval(liveIntervalMs);
    int pushed = 0;
    QObject::connect(&pusher, &QTimer::timeout, [&] {
        server.push();
        if (++pushed == o.live)
            pusher.stop();
    });
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line == "LIVE") {
                pusher.start();
            } else if (line == "BURST") {
                for (int i = 0; i < o.burst; ++i)
                    server.push();
            } else if (line.startsWith("RESULT ")) {
                result = line.mid(7);
            } else if (line.startsWith("ERROR ")) {
                error = QString::fromUtf8(line.mid(6));
            }
        }
    });
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            loop.quit();
    });
    QTimer::singleShot(600000, &loop, [&] {
        error = QStringLiteral("timed out");
        child.kill();
    });
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QString::number(o.records), QString::number(o.quietMs),
                 QString::number(o.settleMs), QString::number(o.live), QString::number(o.burst)});
    loop.exec();
    child.waitForFinished(5000);
    server.stop();

    const QJsonObject values = QJsonDocument::fromJson(result).object();
    if (values.isEmpty()) {
        out[QStringLiteral("error")] =
            !error.isEmpty() ? error
                             : QStringLiteral("the program ended with code %1 and no result")
                                   .arg(child.exitCode());
        return out;
    }
    for (auto it = values.begin(); it != values.end(); ++it)
        out[it.key()] = it.value();
    const QJsonObject quiet = values[QStringLiteral("quiet")].toObject();
    const QJsonObject burst = values[QStringLiteral("after_burst")].toObject();
    std::fprintf(stderr,
                 "idle %7d records: quiet %.2f %% of a core, %d frames; %d frames for %d live "
                 "lines; after a burst of %d: %.2f %%, %d frames\n",
                 o.records, quiet[QStringLiteral("cpu_percent")].toDouble(),
                 quiet[QStringLiteral("frames")].toInt(),
                 values[QStringLiteral("live_frames")].toInt(), o.live, o.burst,
                 burst[QStringLiteral("cpu_percent")].toDouble(),
                 burst[QStringLiteral("frames")].toInt());
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && qstrcmp(argv[1], "--child") == 0) {
        ChildOptions o;
        o.records = std::atoi(argv[2]);
        o.quietMs = std::atoi(argv[3]);
        o.settleMs = std::atoi(argv[4]);
        o.live = std::atoi(argv[5]);
        o.burst = std::atoi(argv[6]);
        return runChild(argc, argv, o);
    }

    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption sizesOption(QStringLiteral("sizes"),
                                   QStringLiteral("records, comma-separated"),
                                   QStringLiteral("LIST"), QStringLiteral("0,2000,100000"));
    QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("seconds measured"),
                                   QStringLiteral("S"), QStringLiteral("10"));
    QCommandLineOption settleOption(QStringLiteral("settle"),
                                    QStringLiteral("seconds left to the screen first"),
                                    QStringLiteral("S"), QStringLiteral("3"));
    QCommandLineOption liveOption(QStringLiteral("live"), QStringLiteral("lines one by one"),
                                  QStringLiteral("M"), QStringLiteral("20"));
    QCommandLineOption burstOption(QStringLiteral("burst"), QStringLiteral("lines at once"),
                                   QStringLiteral("B"), QStringLiteral("1000"));
    QCommandLineOption platformOption(QStringLiteral("platform"),
                                      QStringLiteral("Qt platform plugin"), QStringLiteral("P"),
                                      QStringLiteral("xcb"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({sizesOption, quietOption, settleOption, liveOption, burstOption,
                       platformOption, jsonOption});
    parser.process(application);
    const QString platform = parser.value(platformOption);
    ChildOptions o;
    o.quietMs = qRound(parser.value(quietOption).toDouble() * 1000);
    o.settleMs = qRound(parser.value(settleOption).toDouble() * 1000);
    o.live = parser.value(liveOption).toInt();
    o.burst = parser.value(burstOption).toInt();

    QJsonArray sizes;
    QStringList errors;
    for (const QString& size : parser.value(sizesOption).split(u',', Qt::SkipEmptyParts)) {
        o.records = size.toInt();
        // Without a display the X11 runs cannot happen: reported as failed, not left out.
        const QJsonObject one =
            platform == u"xcb" && qEnvironmentVariableIsEmpty("DISPLAY")
                ? QJsonObject{{QStringLiteral("records"), o.records},
                              {QStringLiteral("error"), QStringLiteral("no display")}}
                : measure(platform, o);
        if (one.contains(QStringLiteral("error")))
            errors << QStringLiteral("%1 records: %2")
                          .arg(o.records)
                          .arg(one[QStringLiteral("error")].toString());
        sizes.append(one);
    }
    QJsonObject results{{QStringLiteral("platform"), platform},
                        {QStringLiteral("quiet_s"), o.quietMs / 1000.0},
                        {QStringLiteral("live_lines"), o.live},
                        {QStringLiteral("live_interval_ms"), liveIntervalMs},
                        {QStringLiteral("burst_lines"), o.burst},
                        {QStringLiteral("sizes"), sizes}};
    if (!errors.isEmpty())
        results[QStringLiteral("errors")] = QJsonArray::fromStringList(errors);
    bench::writeResults({{QStringLiteral("idle"), results}}, parser.value(jsonOption));
    return errors.isEmpty() ? 0 : 1;
}
