// A mass deletion of a followed session: the in-process Listen stand-in sends a session of N
// records, then a deletion of every one, back to back and in random order, as the timing
// service does when it clears a session that is being followed. Measured: the time until the
// subscriber's list is empty and the longest the event loop was held meanwhile (the gap between
// two turns of a 1 ms timer), which is what the screen and the relay wait, with the CPU time the
// loop's thread spent in that gap (on a busy machine the rest is other programs'), and the most
// it spent in any one gap.
//
//   bench_deletions [--records 50000] [--json FILE]

#include "clock.h"
#include "stallwatch.h"
#include "fixedauth.h"
#include "listenserver.h"
#include "results.h"

#include <firestore.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <time.h>

using namespace mivo;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption recordsOption(QStringLiteral("records"), QStringLiteral("session size"),
                                     QStringLiteral("N"), QStringLiteral("50000"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({recordsOption, jsonOption});
    parser.process(application);
    const int n = parser.value(recordsOption).toInt();

    const QString path = QStringLiteral("timing_sessions/u/session_data_1");
    bench::ListenServer server(path.toStdString(), n);
    if (!server.start())
        return 1;
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    cloud::Firestore firestore(QString::fromLatin1(bench::ListenServer::projectId), auth);

    QEventLoop loop;
    qsizetype appended = 0;
    qint64 changes = 0;
    qint64 removedTold = 0;
    bool current = false;
    bool deleting = false;
    cloud::FollowHandlers handlers;
    handlers.onData = [&](const cloud::DocumentList& list, const cloud::FollowChange& change) {
        // What the relay's feed looks at: the appended documents, and the names that went.
        appended += list.size() - change.appendedFrom;
        removedTold += change.removed.size();
        ++changes;
        if (deleting && list.isEmpty())
            loop.quit();
    };
    handlers.onCurrent = [&] {
        current = true;
        loop.quit();
    };
    handlers.onFinished = [&] { loop.quit(); };
    auto subscription = firestore.follow(path, std::move(handlers));
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!current) {
        std::fprintf(stderr, "the follow never caught up\n");
        return 1;
    }

    std::vector<int> order(std::size_t(n), 0);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(20261216));

    // How long anything else on the loop waited.
    bench::StallWatch stalls;
    const qint64 changesBefore = changes;
    deleting = true;
    stalls.start();
    const std::int64_t start = bench::nowNs();
    server.pushDeletions(order);
    loop.exec();
    const std::int64_t end = bench::nowNs();
    stalls.stop();
    server.stop();

    const bool complete = appended == n && removedTold == n;
    const QJsonObject out{{QStringLiteral("records"), n},
                          {QStringLiteral("complete"), complete},
                          {QStringLiteral("seconds"), double(end - start) / 1e9},
                          {QStringLiteral("longest_stall_ms"), stalls.longestMs()},
                          {QStringLiteral("longest_stall_cpu_ms"), stalls.cpuOfLongestMs()},
                          {QStringLiteral("longest_turn_cpu_ms"), stalls.mostCpuMs()},
                          {QStringLiteral("changes"), changes - changesBefore}};
    std::fprintf(stderr,
                 "deletions %d records: %.3f s, longest event-loop stall %.1f ms (%.1f ms of "
                 "the loop's CPU; its longest turn of work %.1f ms), %lld changes told\n",
                 n, double(end - start) / 1e9, stalls.longestMs(),
                 stalls.cpuOfLongestMs(), stalls.mostCpuMs(),
                 static_cast<long long>(changes - changesBefore));
    bench::writeResults({{QStringLiteral("deletions"), out}}, parser.value(jsonOption));
    return complete ? 0 : 1;
}
