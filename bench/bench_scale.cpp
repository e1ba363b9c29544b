// Session scale: sessions of 1,000, 10,000 and 100,000 records replayed through the follow
// stream and the feed into the main screen's state (records, lines, output text), from the
// in-process Listen stand-in. Time and peak memory for each, and how they grow.
//
//   bench_scale [--sizes 1000,10000,100000] [--repeat R] [--json FILE]
//
// Every size runs in a process of its own (this program with --size N), so that each peak
// resident size (VmHWM) is that size's alone; each is run R times and the median taken.
// "memory" is the peak minus what the process held just before the feed started; "held" is what
// it still holds at the end, once the heap has given its free pages back.

#include "clock.h"
#include "fixedauth.h"
#include "listenserver.h"
#include "relaysession.h"
#include "results.h"

#include <firestore.h>
#include <outputlines.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <QtNumeric>

#include <cstdio>
#include <malloc.h>

using namespace mivo;

namespace
{

// Bytes the heap has handed out and not had back (small blocks and mapped ones).
qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

qint64 blockSize(const void* block)
{
    return block ? qint64(malloc_usable_size(const_cast<void*>(block))) : 0;
}

// Lets queued deletions and the listen's teardown run.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

int runSize(int n)
{
    const QString uid = QStringLiteral("u");
    bench::ListenServer server(
        QStringLiteral("timing_sessions/%1/session_data_1").arg(uid).toStdString(), n);
    if (!server.start())
        return 1;
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    auto firestore = std::make_unique<cloud::Firestore>(
        QString::fromLatin1(bench::ListenServer::projectId), auth);
    auto session = bench::sessionRelay(*firestore, uid);
    // The output box's lines as the main screen shows them.
    auto outputLines = std::make_unique<app::OutputLines>(session->times());

    // The gap between two turns of a 1 ms timer: how long the screen would have waited.
    std::int64_t lastTick = 0;
    std::int64_t longestStallNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const std::int64_t now = bench::nowNs();
        longestStallNs = std::max(longestStallNs, now - lastTick);
        lastTick = now;
    });

    const qint64 rssBefore = bench::procStatusKb("VmRSS");
    const qint64 heapBefore = heapInUse();
    const std::int64_t cpuStart = bench::cpuNs();
    const std::int64_t start = bench::nowNs();
    lastTick = start;
    ticker.start();
    session->startFeed();
    const bool complete = bench::waitUntil(
        [&] {
            return session->times().size() >= n &&
                   session->times().lineCount() >= n && outputLines->rowCount() >= n;
        },
        600000);
    const std::int64_t end = bench::nowNs();
    ticker.stop();
    longestStallNs = std::max(longestStallNs, end - lastTick);
    const double cpuSeconds = double(bench::cpuNs() - cpuStart) / 1e9;
    const double seconds = double(end - start) / 1e9;
    const qint64 peak = bench::procStatusKb("VmHWM");
    malloc_trim(0); // what is still held, without the heap's free pages
    const qint64 rssAfter = bench::procStatusKb("VmRSS");
    const qint64 heapHeld = heapInUse() - heapBefore;

    // Where the heap goes, measured by taking the path apart. The names and the lines are the
    // sizes of their own blocks; sets like the feed's set of taken names and the follow stream's
    // index by name are built over the same names and measured. Destroying the relay gives back
    // its own share (the records' list, the lines, the taken names); the documents' names and
    // fields are shared with the follow stream's list and go with the cloud client.
    qint64 names = 0, lines = 0;
    for (const relay::TimeRecord& record : session->times().records()) {
        // data_ptr() does not detach; it is not const only because it hands out a reference.
        names += blockSize(const_cast<QString&>(record.document.name).data_ptr().d_ptr());
        lines += blockSize(const_cast<QByteArray&>(record.line).data_ptr().d_ptr());
    }
    qint64 nameSet = 0, nameIndex = 0;
    {
        qint64 before = heapInUse();
        QSet<QString> taken;
        for (const relay::TimeRecord& record : session->times().records())
            taken.insert(record.document.name);
        nameSet = heapInUse() - before;
        before = heapInUse();
        QHash<QString, std::pair<quint64, qint64>> index;
        for (const relay::TimeRecord& record : session->times().records())
            index.insert(record.document.name, {0, 0});
        nameIndex = heapInUse() - before;
    }
    qint64 heap = heapInUse();
    outputLines.reset();
    const qint64 outputBox = heap - heapInUse();
    heap = heapInUse();
    session.reset();
    settle();
    const qint64 relayOwn = heap - heapInUse();
    heap = heapInUse();
    firestore.reset();
    settle();
    const qint64 followStream = heap - heapInUse();

    const QJsonObject out{
        {QStringLiteral("records"), n},
        {QStringLiteral("complete"), complete},
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("cpu_seconds"), cpuSeconds},
        {QStringLiteral("longest_stall_ms"), double(longestStallNs) / 1e6},
        {QStringLiteral("all_sent_s"), double(server.currentSentNs() - start) / 1e9},
        {QStringLiteral("rss_before_kb"), rssBefore},
        {QStringLiteral("peak_kb"), peak},
        {QStringLiteral("held_kb"), rssAfter - rssBefore},
        {QStringLiteral("memory_kb"), peak - rssBefore},
        {QStringLiteral("heap_held_b"), double(heapHeld)},
        // Bytes of heap: the whole, each part as it went, and the measured pieces within them.
        {QStringLiteral("heap_parts_b"),
         QJsonObject{{QStringLiteral("output_box"), double(outputBox)},
                     {QStringLiteral("relay"), double(relayOwn)},
                     {QStringLiteral("relay_lines"), double(lines)},
                     {QStringLiteral("relay_taken_names"), double(nameSet)},
                     {QStringLiteral("follow_stream"), double(followStream)},
                     {QStringLiteral("follow_names"), double(names)},
                     {QStringLiteral("follow_index"), double(nameIndex)}}}};
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    server.stop();
    return complete ? 0 : 1;
}

double median(std::vector<double> v)
{
    return bench::percentile(std::move(v), 50);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--size") == 0) {
        QCoreApplication application(argc, argv);
        return runSize(QByteArray(argv[2]).toInt());
    }
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption sizesOption(QStringLiteral("sizes"), QStringLiteral("session sizes"),
                                   QStringLiteral("LIST"), QStringLiteral("1000,10000,100000"));
    QCommandLineOption repeatOption(QStringLiteral("repeat"), QStringLiteral("runs of each"),
                                    QStringLiteral("R"), QStringLiteral("3"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({sizesOption, repeatOption, jsonOption});
    parser.process(application);
    const int repeat = parser.value(repeatOption).toInt();

    QJsonArray sizes;
    QList<QPair<double, double>> medians; // seconds, memory
    bool ok = true;
    for (const QString& size : parser.value(sizesOption).split(u',')) {
        std::vector<double> seconds, memory, peak;
        QJsonArray runs;
        QString error;
        for (int r = 0; r < repeat && error.isEmpty(); ++r) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--size"), size});
            const bool finished = child.waitForFinished(600000);
            if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
                error = QStringLiteral("run %1 of %2 %3")
                            .arg(r + 1)
                            .arg(repeat)
                            .arg(!finished ? QStringLiteral("timed out")
                                 : child.exitStatus() != QProcess::NormalExit
                                     ? QStringLiteral("crashed")
                                     : QStringLiteral("exited with code %1").arg(child.exitCode()));
                child.kill();
                child.waitForFinished();
                break;
            }
            const QJsonObject run =
                QJsonDocument::fromJson(child.readAllStandardOutput().trimmed()).object();
            runs.append(run);
            seconds.push_back(run[QStringLiteral("seconds")].toDouble());
            memory.push_back(run[QStringLiteral("memory_kb")].toDouble());
            peak.push_back(run[QStringLiteral("peak_kb")].toDouble());
        }
        // A median stands only for a size whose every run completed.
        if (!error.isEmpty()) {
            ok = false;
            std::fprintf(stderr, "scale %7s records: %s\n", qPrintable(size), qPrintable(error));
            sizes.append(QJsonObject{{QStringLiteral("records"), size.toInt()},
                                     {QStringLiteral("error"), error},
                                     {QStringLiteral("runs"), runs}});
            medians.append({qQNaN(), qQNaN()});
            continue;
        }
        medians.append({median(seconds), median(memory)});
        sizes.append(QJsonObject{{QStringLiteral("records"), size.toInt()},
                                 {QStringLiteral("seconds"), median(seconds)},
                                 {QStringLiteral("memory_kb"), median(memory)},
                                 {QStringLiteral("peak_kb"), median(peak)},
                                 {QStringLiteral("runs"), runs}});
        std::fprintf(stderr, "scale %7s records: %.3f s, %.0f kB above the start\n",
                     qPrintable(size), median(seconds), median(memory));
    }
    QJsonArray growth;
    for (qsizetype i = 1; i < medians.size(); ++i) {
        if (qIsNaN(medians[i].first) || qIsNaN(medians[i - 1].first))
            continue;
        growth.append(QJsonObject{
            {QStringLiteral("from"), sizes[i - 1].toObject()[QStringLiteral("records")]},
            {QStringLiteral("to"), sizes[i].toObject()[QStringLiteral("records")]},
            {QStringLiteral("time"), medians[i].first / medians[i - 1].first},
            {QStringLiteral("memory"), medians[i].second / medians[i - 1].second}});
    }
    bench::writeResults(
        {{QStringLiteral("scale"),
          QJsonObject{{QStringLiteral("sizes"), sizes}, {QStringLiteral("growth"), growth}}}},
        parser.value(jsonOption));
    return ok ? 0 : 1;
}
