// End to end through the real Firestore emulator: from a record's commit by a writer until its
// line is read by the relay's TCP client, against the official Node Firestore client's
// onSnapshot following the same collection at the same time (commit to callback).
//
//   bench_e2e [--records K] [--interval MS] [--json FILE]       (defaults: 300, 20)
//
// The local cloud (LocalCloud) runs both emulators. This program signs an operator in, opens the
// main screen's state on a session (the feed, the records, the lines and the relay server, on a
// free port) with a TCP client reading on its own thread, and waits until the feed is live. Then
// bench/e2e/peer.mjs subscribes, and bench/e2e/writer.mjs adds K records, one every MS
// milliseconds, through the Node client with admin rights (as the timing service does). Both
// peers see the same writes. Times are on CLOCK_MONOTONIC in every process; a record's latency
// is counted from the moment the writer starts its commit.

#include "clock.h"
#include "linereader.h"
#include "relaysession.h"
#include "results.h"

#include <firebaseauth.h>
#include <firestore.h>
#include <localcloud.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QProcess>

#include <cstdio>

using namespace mivo;

namespace
{

const QString benchDir = QStringLiteral(MIVO_BENCH_DIR);

struct Peer {
    QProcess process;
    QByteArray output;
    bool ready = false;
    bool done = false;

    void start(const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            output += process.readAllStandardOutput();
            ready = ready || output.contains("READY\n");
            done = done || output.contains("DONE\n");
        });
        process.start(QStringLiteral("node"), arguments);
    }
    /// Values of the lines that start with `tag`: the second word -> the other words.
    QHash<qint64, QList<qint64>> lines(const QByteArray& tag) const
    {
        QHash<qint64, QList<qint64>> out;
        for (const QByteArray& line : output.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() < 3 || words[0] != tag)
                continue;
            QList<qint64> values;
            for (qsizetype i = 2; i < words.size(); ++i)
                values << words[i].toLongLong();
            out.insert(words[1].toLongLong(), values);
        }
        return out;
    }
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished();
        }
    }
};

QJsonObject summary(const std::vector<double>& ms)
{
    return {{QStringLiteral("count"), qint64(ms.size())},
            {QStringLiteral("p50_ms"), bench::percentile(ms, 50)},
            {QStringLiteral("p99_ms"), bench::percentile(ms, 99)},
            {QStringLiteral("max_ms"), bench::percentile(ms, 100)}};
}

/// inSqn of a protocol line: "TN", bib, inSqn, ...
qint64 sequenceOf(const std::string& line)
{
    const QList<QByteArray> words = QByteArray::fromStdString(line).simplified().split(' ');
    return words.size() > 2 ? words[2].toLongLong() : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption recordsOption(QStringLiteral("records"), QStringLiteral("records K"),
                                     QStringLiteral("K"), QStringLiteral("300"));
    QCommandLineOption intervalOption(QStringLiteral("interval"), QStringLiteral("ms apart"),
                                      QStringLiteral("MS"), QStringLiteral("20"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({recordsOption, intervalOption, jsonOption});
    parser.process(application);
    const int k = parser.value(recordsOption).toInt();
    const QString interval = parser.value(intervalOption);

    auto fail = [&](const QString& why) {
        std::fprintf(stderr, "bench_e2e: %s\n", qPrintable(why));
        bench::writeResults(
            {{QStringLiteral("e2e"), QJsonObject{{QStringLiteral("errors"), QJsonArray{why}}}}},
            parser.value(jsonOption));
        return 1;
    };

    testsupport::LocalCloud cloud;
    if (!cloud.start())
        return fail(QStringLiteral("local cloud: ") + cloud.errorString());
    const QString password = QStringLiteral("bench-pass-1");
    const auto account = cloud.createAccount(QStringLiteral("e2e@mivo.test"), password);
    cloud::MemoryTokenStore store;
    cloud::FirebaseAuth auth(QString::fromLatin1(testsupport::LocalCloud::apiKey), store);
    cloud::Firestore firestore(QString::fromLatin1(testsupport::LocalCloud::projectId), auth);
    bool signedIn = false;
    auth.signIn(account.email, password, &application, [&](cloud::Failure f) { signedIn = !f; });
    if (!bench::waitUntil([&] { return signedIn; }, 30000))
        return fail(QStringLiteral("sign-in failed"));

    auto session = bench::sessionRelay(firestore, account.localId);
    const quint16 port = bench::startServer(*session);
    bench::LineReader reader(std::size_t(k), true);
    if (port == 0 || !reader.connectTo(port))
        return fail(QStringLiteral("the relay server did not start"));
    session->startFeed();
    if (!bench::waitUntil(
            [&] { return session->server().activeClient() && session->feed().state() == relay::SessionFeed::State::Live; },
            60000))
        return fail(QStringLiteral("the feed did not go live"));

    const QString collection =
        QStringLiteral("timing_sessions/%1/session_data_1").arg(account.localId);
    Peer peer;
    peer.start({benchDir + QStringLiteral("/e2e/peer.mjs"), collection, QString::number(k)});
    if (!bench::waitUntil([&] { return peer.ready; }, 60000))
        return fail(QStringLiteral("the Node peer did not start"));

    Peer writer;
    writer.start({benchDir + QStringLiteral("/e2e/writer.mjs"), collection,
                  QStringLiteral("timing_sessions/%1/warmup").arg(account.localId),
                  QString::number(k), interval});
    const bool complete = bench::waitUntil(
        [&] { return writer.done && peer.done && reader.lines() >= std::size_t(k); }, 300000);
    writer.stop();
    peer.stop();
    session->stopServer();
    reader.close();
    if (!complete)
        return fail(QStringLiteral("incomplete: %1 written, %2 relayed, peer %3")
                        .arg(writer.lines("WROTE").size())
                        .arg(reader.lines())
                        .arg(peer.lines("SEEN").size()));

    const auto written = writer.lines("WROTE");
    const auto seen = peer.lines("SEEN");
    std::vector<double> relayMs, peerMs, relayAckMs, peerAckMs;
    for (std::size_t i = 0; i < std::size_t(k); ++i) {
        const qint64 seq = sequenceOf(reader.text(i));
        const auto w = written.value(seq);
        if (w.size() < 2)
            continue;
        relayMs.push_back(double(reader.arrival(i) - w[0]) / 1e6);
        relayAckMs.push_back(double(reader.arrival(i) - w[1]) / 1e6);
    }
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        const auto w = written.value(it.key());
        if (w.size() < 2 || it.value().isEmpty())
            continue;
        peerMs.push_back(double(it.value()[0] - w[0]) / 1e6);
        peerAckMs.push_back(double(it.value()[0] - w[1]) / 1e6);
    }
    const QJsonObject results{
        {QStringLiteral("records"), k},
        {QStringLiteral("interval_ms"), interval.toInt()},
        {QStringLiteral("relay"), summary(relayMs)},
        {QStringLiteral("node_onsnapshot"), summary(peerMs)},
        {QStringLiteral("relay_from_ack"), summary(relayAckMs)},
        {QStringLiteral("node_onsnapshot_from_ack"), summary(peerAckMs)},
    };
    bench::writeResults({{QStringLiteral("e2e"), results}}, parser.value(jsonOption));
    return relayMs.size() == std::size_t(k) && peerMs.size() == std::size_t(k) ? 0 : 1;
}
