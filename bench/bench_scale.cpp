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
//
// The longest event-loop stall is the longest gap between two turns of a 1 ms timer, with the
// CPU time the loop's thread spent in it (on a busy machine the rest is other programs'), and
// the most CPU time the loop's thread spent in any one gap (its longest turn of work). A
// second process per run (--size N --follow-ups) loads the session the same way and then
// measures the stall of what may follow at a race: a resubscription that the service answers
// with the whole session again (the feed stopped and started: its first list is the whole
// session at once, and the stand-in sends every record again), and a deletion of 50,000
// records (half the session when it is smaller) sent back to back.

#include "clock.h"
#include "fixedauth.h"
#include "listenserver.h"
#include "relaysession.h"
#include "results.h"
#include "stallwatch.h"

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

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <numeric>
#include <random>
#include <time.h>

using namespace mivo;
using bench::StallWatch;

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

// After the load: the feed stopped and started again, then 50,000 deletions.
int runFollowUps(int n, bench::ListenServer& server, cloud::Firestore& firestore,
                 relay::SessionRelay& session, StallWatch& stalls, bool loaded)
{
    QJsonObject out{{QStringLiteral("records"), n},
                     {QStringLiteral("load_stall_ms"), stalls.longestMs()},
                     {QStringLiteral("load_stall_cpu_ms"), stalls.cpuOfLongestMs()},
                     {QStringLiteral("load_turn_cpu_ms"), stalls.mostCpuMs()}};
    bool complete = loaded;

    // The resubscription: the listen resumes from its position, its subscriber's first list is
    // the whole session, and the stand-in sends every record again.
    relay::SessionFeed& feed = session.feed();
    feed.stop();
    std::int64_t start = bench::nowNs();
    stalls.start();
    session.startFeed();
    complete = bench::waitUntil(
                   [&] {
                       return server.listensOpened() >= 2 &&
                              feed.state() == relay::SessionFeed::State::Live;
                   },
                   600000) &&
               complete && session.times().size() == n;
    stalls.stop();
    out.insert(QStringLiteral("resubscription_seconds"), double(bench::nowNs() - start) / 1e9);
    out.insert(QStringLiteral("resubscription_stall_ms"), stalls.longestMs());
    out.insert(QStringLiteral("resubscription_stall_cpu_ms"), stalls.cpuOfLongestMs());
    out.insert(QStringLiteral("resubscription_turn_cpu_ms"), stalls.mostCpuMs());

    // The deletion, watched by a second subscriber of the same listen.
    const int count = std::min(50000, n / 2);
    qsizetype known = 0;
    qsizetype removed = 0;
    cloud::FollowHandlers handlers;
    handlers.onData = [&](const cloud::DocumentList& list, const cloud::FollowChange& change) {
        known = list.size();
        removed += change.removed.size();
    };
    const QString path = session.collectionPath();
    auto watcher = firestore.follow(path, std::move(handlers));
    // Also gives the stopped stream's handler in the stand-in time to see it was cancelled.
    complete = bench::waitUntil([&] { return known == n; }, 60000) && complete;
    bench::waitUntil([] { return false; }, 300);
    std::vector<int> order(std::size_t(n), 0);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(20261216));
    order.resize(std::size_t(count));
    start = bench::nowNs();
    stalls.start();
    server.pushDeletions(order);
    complete = bench::waitUntil([&] { return removed == count; }, 600000) && complete;
    stalls.stop();
    out.insert(QStringLiteral("deletions"), count);
    out.insert(QStringLiteral("deletion_seconds"), double(bench::nowNs() - start) / 1e9);
    out.insert(QStringLiteral("deletion_stall_ms"), stalls.longestMs());
    out.insert(QStringLiteral("deletion_stall_cpu_ms"), stalls.cpuOfLongestMs());
    out.insert(QStringLiteral("deletion_turn_cpu_ms"), stalls.mostCpuMs());
    out.insert(QStringLiteral("complete"), complete);
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    watcher.reset();
    server.stop();
    return complete ? 0 : 1;
}

int runSize(int n, bool followUps)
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

    StallWatch stalls;
    const qint64 rssBefore = bench::procStatusKb("VmRSS");
    const qint64 heapBefore = heapInUse();
    const std::int64_t cpuStart = bench::cpuNs();
    const std::int64_t start = bench::nowNs();
    stalls.start();
    session->startFeed();
    // Live: the feed has also let go of what it held the load in.
    const bool complete = bench::waitUntil(
        [&] {
            return session->times().size() >= n &&
                   session->times().lineCount() >= n && outputLines->rowCount() >= n &&
                   session->feed().state() == relay::SessionFeed::State::Live;
        },
        600000);
    const std::int64_t end = bench::nowNs();
    stalls.stop();
    if (followUps)
        return runFollowUps(n, server, *firestore, *session, stalls, complete);
    const double cpuSeconds = double(bench::cpuNs() - cpuStart) / 1e9;
    const double seconds = double(end - start) / 1e9;
    const qint64 peak = bench::procStatusKb("VmHWM");
    malloc_trim(0); // what is still held, without the heap's free pages
    const qint64 rssAfter = bench::procStatusKb("VmRSS");
    const qint64 heapHeld = heapInUse() - heapBefore;

    // Where the heap goes, measured by taking the path apart. A name is held in its
    // document's block (the collection's path is one text for all, an id of up to 23 bytes in
    // place), and the lines are made when asked for: neither has blocks of its own. Sets like
    // the feed's set of taken ids and the follow stream's index by id are built over the same
    // documents and measured. Destroying the relay gives back its own share (the records' list,
    // the taken ids); the documents are shared with the follow stream's list and go with the
    // cloud client.
    const qint64 names = 0;
    const qint64 lines = 0;
    qint64 nameSet = 0, nameIndex = 0;
    {
        qint64 before = heapInUse();
        QSet<cloud::DocumentKey> taken;
        for (const relay::TimeRecord& record : session->times().records())
            taken.insert({record.document});
        nameSet = heapInUse() - before;
        before = heapInUse();
        QHash<cloud::DocumentKey, std::pair<quint64, qint64>> index;
        for (const relay::TimeRecord& record : session->times().records())
            index.insert({record.document}, {0, 0});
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
        {QStringLiteral("longest_stall_ms"), stalls.longestMs()},
        {QStringLiteral("longest_stall_cpu_ms"), stalls.cpuOfLongestMs()},
        {QStringLiteral("longest_turn_cpu_ms"), stalls.mostCpuMs()},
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


// Runs this program as a child for one size; its JSON line, or none with `error` set.
std::optional<QJsonObject> runChild(const QString& size, bool followUps, QString& error)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--size"), size};
    if (followUps)
        arguments << QStringLiteral("--follow-ups");
    child.start(QCoreApplication::applicationFilePath(), arguments);
    const bool finished = child.waitForFinished(1200000);
    if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        error = !finished                                   ? QStringLiteral("timed out")
                : child.exitStatus() != QProcess::NormalExit ? QStringLiteral("crashed")
                    : QStringLiteral("exited with code %1").arg(child.exitCode());
        if (followUps)
            error.prepend(QStringLiteral("follow-ups "));
        child.kill();
        child.waitForFinished();
        return std::nullopt;
    }
    return QJsonDocument::fromJson(child.readAllStandardOutput().trimmed()).object();
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && qstrcmp(argv[1], "--size") == 0) {
        QCoreApplication application(argc, argv);
        return runSize(QByteArray(argv[2]).toInt(),
                       argc == 4 && qstrcmp(argv[3], "--follow-ups") == 0);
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
        std::vector<double> seconds, memory, peak, loadStall, resubscriptionStall, deletionStall;
        std::vector<double> loadWork, resubscriptionWork, deletionWork;
        QJsonArray runs, followUps;
        QString error;
        for (int r = 0; r < repeat && error.isEmpty(); ++r) {
            const std::optional<QJsonObject> run = runChild(size, false, error);
            const std::optional<QJsonObject> after =
                run ? runChild(size, true, error) : std::nullopt;
            if (!run || !after) {
                error = QStringLiteral("run %1 of %2 %3").arg(r + 1).arg(repeat).arg(error);
                break;
            }
            runs.append(*run);
            followUps.append(*after);
            seconds.push_back((*run)[QStringLiteral("seconds")].toDouble());
            memory.push_back((*run)[QStringLiteral("memory_kb")].toDouble());
            peak.push_back((*run)[QStringLiteral("peak_kb")].toDouble());
            loadStall.push_back((*run)[QStringLiteral("longest_stall_ms")].toDouble());
            resubscriptionStall.push_back(
                (*after)[QStringLiteral("resubscription_stall_ms")].toDouble());
            deletionStall.push_back((*after)[QStringLiteral("deletion_stall_ms")].toDouble());
            loadWork.push_back((*run)[QStringLiteral("longest_turn_cpu_ms")].toDouble());
            resubscriptionWork.push_back(
                (*after)[QStringLiteral("resubscription_turn_cpu_ms")].toDouble());
            deletionWork.push_back((*after)[QStringLiteral("deletion_turn_cpu_ms")].toDouble());
        }
        // A median stands only for a size whose every run completed.
        if (!error.isEmpty()) {
            ok = false;
            std::fprintf(stderr, "scale %7s records: %s\n", qPrintable(size), qPrintable(error));
            sizes.append(QJsonObject{{QStringLiteral("records"), size.toInt()},
                                     {QStringLiteral("error"), error},
                                     {QStringLiteral("runs"), runs},
                                     {QStringLiteral("follow_ups"), followUps}});
            medians.append({qQNaN(), qQNaN()});
            continue;
        }
        medians.append({median(seconds), median(memory)});
        sizes.append(QJsonObject{
            {QStringLiteral("records"), size.toInt()},
            {QStringLiteral("seconds"), median(seconds)},
            {QStringLiteral("memory_kb"), median(memory)},
            {QStringLiteral("peak_kb"), median(peak)},
            {QStringLiteral("longest_stall_ms"), median(loadStall)},
            {QStringLiteral("resubscription_stall_ms"), median(resubscriptionStall)},
            {QStringLiteral("deletion_stall_ms"), median(deletionStall)},
            {QStringLiteral("longest_turn_cpu_ms"), median(loadWork)},
            {QStringLiteral("resubscription_turn_cpu_ms"), median(resubscriptionWork)},
            {QStringLiteral("deletion_turn_cpu_ms"), median(deletionWork)},
            {QStringLiteral("runs"), runs},
            {QStringLiteral("follow_ups"), followUps}});
        std::fprintf(stderr,
                     "scale %7s records: %.3f s, %.0f kB above the start; longest event-loop "
                     "stall %.1f ms loading, %.1f ms in a resubscription, %.1f ms in a deletion; "
                     "the loop's longest turn of work %.1f, %.1f, %.1f ms\n",
                     qPrintable(size), median(seconds), median(memory), median(loadStall),
                     median(resubscriptionStall), median(deletionStall), median(loadWork),
                     median(resubscriptionWork), median(deletionWork));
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
