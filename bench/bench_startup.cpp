// Start-up: from the start of the program's process to the first frame of its first screen,
// the login screen (no stored token) and the session screen (a token stored in the token box,
// so the user is looked up first, against the local cloud).
//
//   bench_startup [--runs N] [--platforms offscreen,xcb] [--json FILE]
//
// The measured process is this same program started with --child: it runs the program's own
// start-up (Program, the real token box, cloud client and QML) exactly as main() does, with the
// data directory given on the command line instead of the documents folder, and notes the
// steady clock when its window's first frame has been swapped. The parent notes the clock just
// before it starts the child, so the figure holds process creation, loading the libraries, Qt,
// QML and the first render. One run of each kind first warms the file cache and is not counted.
// The reference, on each platform in the same run: a minimal Qt Quick Material window of the same
// size with two text fields and a button (bench_startup_minimal, Qt Quick alone), started and
// timed the same way. The three kinds take turns within each round, so that a change in the
// machine's load falls on all of them alike. Each run also notes the CPU time its process used
// (user and system), which the load of the machine changes far less than the wall time.

#include "clock.h"
#include "results.h"

#include <boxtokenstore.h>
#include <firebaseauth.h>
#include <localcloud.h>
#include <program.h>

#include <QCommandLineParser>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;

namespace
{

// The measured program: main() of the real one, plus a note at the first frame.
int runChild(int argc, char** argv, const QString& dataDirectory)
{
    const qint64 entered = bench::nowNs();
    app::Program::prepareApplication();
    QGuiApplication application(argc, argv);
    const qint64 applicationMade = bench::nowNs();
    app::Program program(dataDirectory, app::Program::defaultCloud());
    std::atomic<qint64> firstFrame{0};
    qint64 shown = 0;
    QObject::connect(&program, &app::Program::failed, &application,
                     [] { QCoreApplication::exit(1); });
    QObject::connect(&program, &app::Program::windowShown, &application, [&] {
        shown = bench::nowNs();
        // frameSwapped comes from the render thread where there is one: note the time there.
        QObject::connect(
            program.window(), &QQuickWindow::frameSwapped, program.window(),
            [&] {
                qint64 none = 0;
                if (firstFrame.compare_exchange_strong(none, bench::nowNs()))
                    QMetaObject::invokeMethod(&application, &QCoreApplication::quit,
                                              Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    });
    QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(2); });
    program.start();
    const int code = application.exec();
    if (code != 0)
        return code;
    QString screen = QStringLiteral("?");
    if (auto* stack = program.window()->findChild<QQuickItem*>(QStringLiteral("screenStack")))
        if (auto* current = stack->property("currentItem").value<QQuickItem*>())
            screen = current->objectName();
    std::printf("FIRST_FRAME %lld %s %lld %lld %lld\n", static_cast<long long>(firstFrame.load()),
                qPrintable(screen), static_cast<long long>(shown), static_cast<long long>(entered),
                static_cast<long long>(applicationMade));
    std::fflush(stdout);
    return 0;
}

struct Run {
    double seconds = -1;
    QString screen;
    double shownSeconds = -1; ///< when the window was shown, before its first frame
    double mainSeconds = -1;  ///< when main() began (the libraries loaded)
    double appSeconds = -1;   ///< when the QGuiApplication (and its platform) was up
    double cpuSeconds = -1;   ///< the process's user and system CPU time; -1 where unknown
};

/// User and system CPU time of the children waited for so far.
double childrenCpuSeconds()
{
#ifdef Q_OS_UNIX
    rusage usage{};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0)
        return -1;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#else
    return -1;
#endif
}

// The reference: a minimal Qt Quick Material window of the same size (startup_minimal.cpp).
QString minimalProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_minimal");
}

/// `dataDirectory` empty: the minimal window instead of the program. `withToken`: the session
/// screen, which needs the local cloud's database.
Run startChild(const QString& platform, const QString& dataDirectory, bool withToken)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // The login screen starts as on an operator's machine: no database emulator, so the cloud
    // client is set up for the service over TLS (nothing is sent before a sign-in).
    if (!withToken)
        env.remove(QStringLiteral("FIRESTORE_EMULATOR_HOST"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuBefore = childrenCpuSeconds();
    const qint64 started = bench::nowNs();
    if (dataDirectory.isEmpty())
        child.start(minimalProgram(), {QString::number(app::Program::windowSize.width()),
                                       QString::number(app::Program::windowSize.height())});
    else
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--child"), dataDirectory});
    if (!child.waitForFinished(90000) || child.exitCode() != 0) {
        child.kill();
        child.waitForFinished();
        return {};
    }
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
    if (words.size() < 6 || words[0] != "FIRST_FRAME")
        return {};
    auto at = [&](qsizetype i) { return double(words[i].toLongLong() - started) / 1e9; };
    const double cpuAfter = childrenCpuSeconds();
    const double cpu = cpuBefore < 0 || cpuAfter < 0 ? -1 : cpuAfter - cpuBefore;
    return {at(1), QString::fromUtf8(words[2]), at(3), at(4), at(5), cpu};
}

/// A token box in a fresh directory holding the token of a signed-in operator.
bool storeToken(testsupport::LocalCloud& cloud, const QString& dataDirectory)
{
    const auto account =
        cloud.createAccount(QStringLiteral("startup@mivo.test"), QStringLiteral("bench-pass-1"));
    if (account.localId.isEmpty())
        return false;
    auto store = tokenbox::BoxTokenStore::create(dataDirectory);
    if (!store)
        return false;
    cloud::FirebaseAuth auth(QString::fromLatin1(testsupport::LocalCloud::apiKey), *store);
    QEventLoop loop;
    cloud::Failure failure = cloud::CloudError{QStringLiteral("timed out")};
    auth.signIn(account.email, QStringLiteral("bench-pass-1"), &loop, [&](cloud::Failure f) {
        failure = f;
        loop.quit();
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return !failure && store->read().has_value();
}

/// One kind of run on one platform: its first screen and where its data directory comes from
/// (empty: the minimal window), and what its runs gave.
struct Series {
    QString screen;
    std::function<QString()> dataDirectory;
    std::vector<double> samples, shownSamples, mainSamples, appSamples, cpuSamples;
    QJsonArray seconds;
    QString problem;

    void take(const Run& run)
    {
        samples.push_back(run.seconds);
        shownSamples.push_back(run.shownSeconds);
        mainSamples.push_back(run.mainSeconds);
        appSamples.push_back(run.appSeconds);
        if (run.cpuSeconds >= 0)
            cpuSamples.push_back(run.cpuSeconds);
        seconds.append(run.seconds);
    }
    QJsonObject result(const QString& platform) const
    {
        QJsonObject out{{QStringLiteral("platform"), platform},
                        {QStringLiteral("screen"), screen},
                        {QStringLiteral("runs"), seconds}};
        if (!problem.isEmpty())
            out[QStringLiteral("error")] = problem;
        if (!samples.empty()) {
            out[QStringLiteral("median_s")] = bench::percentile(samples, 50);
            out[QStringLiteral("min_s")] = bench::percentile(samples, 0);
            out[QStringLiteral("max_s")] = bench::percentile(samples, 100);
            out[QStringLiteral("shown_median_s")] = bench::percentile(shownSamples, 50);
            out[QStringLiteral("main_median_s")] = bench::percentile(mainSamples, 50);
            out[QStringLiteral("app_median_s")] = bench::percentile(appSamples, 50);
        }
        if (!cpuSamples.empty())
            out[QStringLiteral("cpu_median_s")] = bench::percentile(cpuSamples, 50);
        std::fprintf(stderr, "startup %-9s %-12s median %.3f s, CPU %.3f s %s\n",
                     qPrintable(platform), qPrintable(screen),
                     samples.empty() ? -1.0 : bench::percentile(samples, 50),
                     cpuSamples.empty() ? -1.0 : bench::percentile(cpuSamples, 50),
                     qPrintable(problem));
        return out;
    }
};

/// The kinds take turns: one run of each per round; round -1 warms up and is not counted. A
/// kind whose run fails or shows another screen stops there; the others go on.
void runRounds(const QString& platform, std::vector<Series>& kinds, int runs)
{
    for (int i = -1; i < runs; ++i) {
        for (Series& kind : kinds) {
            if (!kind.problem.isEmpty())
                continue;
            const Run run =
                startChild(platform, kind.dataDirectory(), kind.screen == u"sessionView");
            if (run.seconds < 0)
                kind.problem = QStringLiteral("a run failed");
            else if (run.screen != kind.screen)
                kind.problem =
                    QStringLiteral("first frame showed %1, not %2").arg(run.screen, kind.screen);
            else if (i >= 0)
                kind.take(run);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]));

    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("runs of each kind"),
                                  QStringLiteral("N"), QStringLiteral("10"));
    QCommandLineOption platformsOption(
        QStringLiteral("platforms"), QStringLiteral("Qt platform plugins, comma-separated"),
        QStringLiteral("LIST"), QStringLiteral("xcb,offscreen"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({runsOption, platformsOption, jsonOption});
    parser.process(application);
    const int runs = parser.value(runsOption).toInt();
    const QStringList platforms = parser.value(platformsOption).split(u',');

    testsupport::LocalCloud cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "local cloud: %s\n", qPrintable(cloud.errorString()));
        return 1;
    }
    QTemporaryDir scratch;
    const QString withToken = scratch.filePath(QStringLiteral("with-token"));
    if (!storeToken(cloud, withToken)) {
        std::fprintf(stderr, "could not store a token\n");
        return 1;
    }

    int fresh = 0;
    QJsonArray results;
    for (const QString& platform : platforms) {
        // Without a display the X11 runs cannot happen: they are reported as failed, not left out.
        if (platform == u"xcb" && qEnvironmentVariableIsEmpty("DISPLAY")) {
            for (const QString screen : {QStringLiteral("loginView"), QStringLiteral("sessionView"),
                                         QStringLiteral("minimal")})
                results.append(QJsonObject{{QStringLiteral("platform"), platform},
                                           {QStringLiteral("screen"), screen},
                                           {QStringLiteral("runs"), QJsonArray()},
                                           {QStringLiteral("error"), QStringLiteral("no display")}});
            continue;
        }
        // Every login run starts from an empty data directory, as a first start does.
        std::vector<Series> kinds;
        kinds.push_back({QStringLiteral("loginView"), [&] {
                             return scratch.filePath(QStringLiteral("empty-%1").arg(++fresh));
                         }});
        kinds.push_back({QStringLiteral("sessionView"), [&] { return withToken; }});
        kinds.push_back({QStringLiteral("minimal"), [] { return QString(); }});
        runRounds(platform, kinds, runs);
        for (const Series& kind : kinds)
            results.append(kind.result(platform));
    }
    bool ok = true;
    for (const auto& r : results)
        ok = ok && !r.toObject().contains(QStringLiteral("error"));
    bench::writeResults({{QStringLiteral("startup"), results}}, parser.value(jsonOption));
    return ok ? 0 : 1;
}
