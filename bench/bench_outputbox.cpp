// The main screen's output box: 100,000 lines put at its top, in the real QML, offscreen.
//
//   bench_outputbox [--lines N] [--batch B] [--budget S] [--json FILE]
//                                                    (defaults: 100000, 100, 240)
//
// The program's own start-up (Program, the real QML) runs with a cloud that is always signed
// in and a Listen stand-in with an empty session; the main screen is then opened the way the
// session screen opens it. Records go in through the feed's handler of the live list, one event
// per record, so each one takes the program's whole way: feed, session records, protocol line,
// output text, the screen's state, the view, the box's text document.
//
// The first and the last thousand lines are timed one by one, twice: the line alone ("put"),
// and the line followed by one rendered frame ("put + frame"; the window is grabbed, which
// polishes, lays out and renders the scene at once). The lines in between go in batches of B
// with a frame after each batch, as a fast live session would bring them. When the box gets so
// slow that N lines do not fit in S seconds, the filling stops at 60% of the budget and the
// "last" lines are those after it, as many as the rest of the budget allows (20 at least);
// lines_reached says how far it got, checkpoints how the cost per line grew on the way.

#include "clock.h"
#include "fixedauth.h"
#include "listenserver.h"
#include "results.h"

#include <firestore.h>
#include <mainscreenstate.h>
#include <program.h>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <malloc.h>

Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;

namespace
{

const QString collectionRoot = QStringLiteral("projects/demo-mivo/databases/(default)/documents/");

cloud::Document record(int i)
{
    return {
        collectionRoot +
            QStringLiteral("timing_sessions/u/session_data_1/r%1").arg(i, 7, 10, QLatin1Char('0')),
        {{QStringLiteral("bib"), qint64(i % 10000)},
         {QStringLiteral("inSqn"), qint64(i % 10000)},
         {QStringLiteral("chN"), qint64(1 + i % 4)},
         {QStringLiteral("time"), qint64(360000000 + 37 * qint64(i))},
         {QStringLiteral("msgCmd"), qint64(0)}}};
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    const std::int64_t until = bench::nowNs() + std::int64_t(timeoutMs) * 1000000;
    while (!done() && bench::nowNs() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

QQuickItem* currentScreen(QQuickWindow* window)
{
    auto* stack = window->findChild<QQuickItem*>(QStringLiteral("screenStack"));
    return stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
}

struct Series {
    std::vector<double> put;
    std::vector<double> frame;
};

QJsonObject perLine(const Series& s)
{
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0 : sum / double(v.size());
    };
    return {{QStringLiteral("put_mean_us"), mean(s.put) / 1e3},
            {QStringLiteral("put_p50_us"), bench::percentile(s.put, 50) / 1e3},
            {QStringLiteral("put_p99_us"), bench::percentile(s.put, 99) / 1e3},
            {QStringLiteral("frame_mean_us"), mean(s.frame) / 1e3},
            {QStringLiteral("frame_p50_us"), bench::percentile(s.frame, 50) / 1e3},
            {QStringLiteral("frame_p99_us"), bench::percentile(s.frame, 99) / 1e3}};
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    app::Program::prepareApplication();
    QGuiApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption linesOption(QStringLiteral("lines"), QStringLiteral("lines N"),
                                   QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption batchOption(QStringLiteral("batch"), QStringLiteral("lines per frame"),
                                   QStringLiteral("B"), QStringLiteral("100"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    QCommandLineOption budgetOption(QStringLiteral("budget"), QStringLiteral("seconds at most"),
                                    QStringLiteral("S"), QStringLiteral("240"));
    parser.addOptions({linesOption, batchOption, budgetOption, jsonOption});
    parser.process(application);
    const int n = parser.value(linesOption).toInt();
    const int batch = std::max(1, parser.value(batchOption).toInt());
    const int timed = std::min(1000, n / 2);
    const double budgetS = parser.value(budgetOption).toDouble();

    auto fail = [&](const QString& why) {
        std::fprintf(stderr, "bench_outputbox: %s\n", qPrintable(why));
        bench::writeResults({{QStringLiteral("outputbox"),
                              QJsonObject{{QStringLiteral("errors"), QJsonArray{why}}}}},
                            parser.value(jsonOption));
        return 1;
    };

    bench::ListenServer server("timing_sessions/u/session_data_1", 0);
    if (!server.start())
        return fail(QStringLiteral("the Listen stand-in did not start"));
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));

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

    // Open the main screen on session 1, as the session screen does.
    program.appState()->setSessionNumber(1);
    QObject* mainScreen = qmlContext(window)->objectForName(QStringLiteral("mainScreen"));
    if (!mainScreen)
        return fail(QStringLiteral("no main screen component"));
    QMetaObject::invokeMethod(window, "replaceScreen",
                              Q_ARG(QVariant, QVariant::fromValue(mainScreen)));
    app::MainScreenState* state = nullptr;
    if (!waitFor(
            [&] {
                QQuickItem* screen = currentScreen(window);
                if (!screen || screen->objectName() != QLatin1String("mainScreen"))
                    return false;
                state = screen->findChild<app::MainScreenState*>(QStringLiteral("mainScreenState"));
                return state && state->feedLive();
            },
            30000))
        return fail(QStringLiteral("the main screen did not open"));
    waitFor([] { return false; }, 500); // let the screen's transition end
    window->grabWindow();

    auto* box = window->findChild<QQuickItem*>(QStringLiteral("serverOutput"));
    if (!box)
        return fail(QStringLiteral("no output box"));
    const qint64 rssStart = bench::procStatusKb("VmRSS");

    relay::SessionFeed& feed = state->relay().feed();
    const cloud::FollowChange appended; // every entry of the list handed is new
    auto put = [&](int i) { feed.fsMessageHandler({record(i)}, appended); };
    auto timeLines = [&](int from, int count) {
        Series s;
        for (int i = from; i < from + count; ++i) {
            std::int64_t t0 = bench::nowNs();
            put(i);
            const std::int64_t t1 = bench::nowNs();
            window->grabWindow();
            const std::int64_t t2 = bench::nowNs();
            s.put.push_back(double(t1 - t0));
            s.frame.push_back(double(t2 - t0));
        }
        return s;
    };

    // The box's cost per line may grow with its size; the run stops filling when its budget is
    // spent, and says how far it got.
    const std::int64_t start = bench::nowNs();
    const std::int64_t budgetNs = std::int64_t(budgetS * 1e9);
    auto spent = [&] { return bench::nowNs() - start; };
    const Series first = timeLines(0, timed);
    int next = timed;
    QJsonArray checkpoints; // time per line of the batch that crossed each size
    const int sizes[] = {1000, 2000, 5000, 10000, 20000, 50000, 100000};
    std::size_t checkpoint = 0;
    while (next < n - timed && spent() < budgetNs * 6 / 10) {
        const int end = std::min(next + batch, n - timed);
        const std::int64_t t0 = bench::nowNs();
        for (int j = next; j < end; ++j)
            put(j);
        QCoreApplication::processEvents();
        window->grabWindow();
        const double perLineUs = double(bench::nowNs() - t0) / 1e3 / (end - next);
        next = end;
        if (checkpoint < std::size(sizes) && next >= sizes[checkpoint]) {
            checkpoints.append(QJsonObject{{QStringLiteral("lines"), next},
                                           {QStringLiteral("us_per_line"), perLineUs}});
            while (checkpoint < std::size(sizes) && next >= sizes[checkpoint])
                ++checkpoint;
        }
    }
    Series last;
    {
        const int lastFrom = next;
        while (next < lastFrom + timed && (spent() < budgetNs || next - lastFrom < 20)) {
            const Series one = timeLines(next, 1);
            last.put.push_back(one.put.front());
            last.frame.push_back(one.frame.front());
            ++next;
        }
    }
    const double totalS = double(bench::nowNs() - start) / 1e9;
    const int shownLines = box->property("count").toInt(); // the list's rows
    const qint64 peak = bench::procStatusKb("VmHWM");
    const qint64 rssEnd = bench::procStatusKb("VmRSS");
    malloc_trim(0);
    const qint64 held = bench::procStatusKb("VmRSS");

    const QJsonObject firstJson = perLine(first);
    const QJsonObject lastJson = perLine(last);
    const QJsonObject results{
        {QStringLiteral("lines"), n},
        {QStringLiteral("batch"), batch},
        {QStringLiteral("timed_lines"), timed},
        {QStringLiteral("last_timed_lines"), qint64(last.put.size())},
        {QStringLiteral("lines_reached"), next},
        {QStringLiteral("budget_s"), budgetS},
        {QStringLiteral("checkpoints"), checkpoints},
        {QStringLiteral("platform"), QGuiApplication::platformName()},
        {QStringLiteral("box_line_count"), shownLines},
        {QStringLiteral("output_lines"), qint64(state->relay().times().lineCount())},
        {QStringLiteral("total_s"), totalS},
        {QStringLiteral("first"), firstJson},
        {QStringLiteral("last"), lastJson},
        {QStringLiteral("ratio_put"), lastJson[QStringLiteral("put_mean_us")].toDouble() /
                                          firstJson[QStringLiteral("put_mean_us")].toDouble()},
        {QStringLiteral("ratio_frame"), lastJson[QStringLiteral("frame_mean_us")].toDouble() /
                                            firstJson[QStringLiteral("frame_mean_us")].toDouble()},
        {QStringLiteral("rss_start_kb"), rssStart},
        {QStringLiteral("rss_end_kb"), rssEnd},
        {QStringLiteral("held_end_kb"), held},
        {QStringLiteral("peak_kb"), peak},
    };
    bench::writeResults({{QStringLiteral("outputbox"), results}}, parser.value(jsonOption));
    server.stop();
    return shownLines == next ? 0 : 1;
}
