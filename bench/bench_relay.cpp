// The relay's cost against the loopback limit, and the parts of it.
//
//   bench_relay [--records N] [--live M] [--repeat R] [--json FILE]   (defaults: 100000, 1000, 3)
//
// Relay: an in-process stand-in for the Firestore service (ListenServer) answers the listen with
// N records; they go through the real path: the cloud client's follow stream (gRPC, decoding,
// the document list), the session feed, SessionTimes, the protocol line, the output text and
// the relay server, to a TCP client on loopback that reads on its own thread. Timed from the
// moment the stand-in writes the first record to the arrival of the N-th line. Then (first run
// only) M more records are sent one at a time, each once the line before it has arrived: the
// latency of one record, from the moment the server writes it to the arrival of its line.
//
// The parts are timed the same way, each against a stand-in of its own serving the same N
// records on the same path: from the first record written until the N-th has come out of the
// part. The follow stream alone: the N-th document in a subscriber's list (the subscriber does
// nothing). gRPC alone: the N-th document read and decoded by a blocking client. Each part is
// contained in the one after it, so their figures can only grow towards the whole. The whole
// and the parts run R times, in turn, and the medians are reported.
//
// Baseline, in the same run and in turn with the whole (baseline, relay, baseline, relay...), so
// that both see the machine as it is meanwhile: the same N lines written over a loopback TCP
// connection to the same reader, one send() each and nothing else; then (first run only) M
// lines one at a time, each once the one before has arrived. Its median is reported.

#include "clock.h"
#include "fixedauth.h"
#include "linereader.h"
#include "listenserver.h"
#include "relaysession.h"
#include "results.h"

#include <firestore.h>

#include "google/firestore/v1/firestore.grpc.pb.h"
#include <grpcpp/grpcpp.h>
#include <lines.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace mivo;
using bench::nowNs;

namespace
{

struct Latencies {
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

Latencies latencies(const std::vector<double>& samplesNs)
{
    return {bench::percentile(samplesNs, 50) / 1e3, bench::percentile(samplesNs, 99) / 1e3,
            bench::percentile(samplesNs, 100) / 1e3};
}

QJsonObject toJson(const Latencies& l)
{
    return {{QStringLiteral("p50_us"), l.p50Us},
            {QStringLiteral("p99_us"), l.p99Us},
            {QStringLiteral("max_us"), l.maxUs}};
}

/// The lines the relay makes of the stand-in's records, made once, outside any timing.
std::vector<QByteArray> protocolLines(int count)
{
    std::vector<QByteArray> lines;
    lines.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const cloud::Document record{QStringLiteral("d"),
                                     {{QStringLiteral("bib"), qint64(i)},
                                      {QStringLiteral("inSqn"), qint64(i)},
                                      {QStringLiteral("chN"), qint64(1)},
                                      {QStringLiteral("time"), qint64(360000000 + i)},
                                      {QStringLiteral("msgCmd"), qint64(0)}}};
        lines.push_back(*relay::convertDocToMivoProtocol(record));
    }
    return lines;
}

struct Figures {
    double seconds = 0;
    Latencies latency;
    QString error;
    double cpuSeconds = 0; ///< the process's CPU time meanwhile, every thread counted
};

Figures runBaseline(int n, int m)
{
    const std::vector<QByteArray> lines = protocolLines(n + m);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return {0, {}, QStringLiteral("cannot listen")};
    }
    bench::LineReader reader(std::size_t(n + m));
    if (!reader.connectTo(ntohs(addr.sin_port))) {
        ::close(listener);
        return {0, {}, QStringLiteral("cannot connect")};
    }
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);

    auto sendLine = [fd](const QByteArray& line) {
        return ::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL) == line.size();
    };
    Figures out;
    const std::int64_t start = nowNs();
    for (int i = 0; i < n; ++i)
        if (!sendLine(lines[std::size_t(i)]))
            out.error = QStringLiteral("send failed");
    reader.waitFor(std::size_t(n));
    out.seconds = double(reader.arrival(std::size_t(n - 1)) - start) / 1e9;

    std::vector<double> samples;
    for (int k = 0; k < m; ++k) {
        const std::int64_t sent = nowNs();
        sendLine(lines[std::size_t(n + k)]);
        reader.waitFor(std::size_t(n + k + 1));
        samples.push_back(double(reader.arrival(std::size_t(n + k)) - sent));
    }
    out.latency = latencies(samples);
    ::shutdown(fd, SHUT_RDWR);
    reader.close();
    ::close(fd);
    return out;
}

struct RelayFigures : Figures {
    double firstRecordSentS = 0; ///< when the stand-in began sending the records
    double allRecordsSentS = 0;  ///< when it had sent them all
    double handlersCpuS = 0;     ///< of `cpuSeconds`, spent in the follow stream's handlers
    qint64 events = 0;           ///< the follow stream's events until the N-th line
    std::string firstLine;
    qsizetype sentCount = 0;
};

using bench::threadCpuNs;

/// The relay's database with a stopwatch (the event loop thread's CPU time) on the follow
/// stream's handlers. Reading a thread's CPU clock is a system call of about a microsecond here,
/// as much as a handler takes: one document's handler in `sampleEvery` is timed and counted for
/// them all (the documents of a load are alike), so that the stopwatch does not slow the run it
/// measures. What the relay does in them is everything after the follow stream (the
/// feed, the session's records, the protocol line, the output text, the relay server handing
/// the line to its socket); the rest of a run's CPU time is the follow stream's own (gRPC,
/// decoding, the document list, the hop to the event loop), the socket's writes, the stand-in
/// and the reader. Measured inside the same run as the whole.
class TimedDatabase final : public cloud::Database
{
public:
    explicit TimedDatabase(cloud::Database& database) : m_database(database) {}

    static constexpr qint64 sampleEvery = 64;
    std::int64_t handlerNs = 0;
    qint64 events = 0;

    void list(const QString& path, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override
    {
        m_database.list(path, pageSize, context, std::move(done));
    }
    void deleteDocument(const QString& name, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        m_database.deleteDocument(name, context, std::move(done));
    }
    std::unique_ptr<cloud::Subscription> follow(const QString& path,
                                                cloud::FollowHandlers handlers) override
    {
        handlers.onData = [this, onData = std::move(handlers.onData)](
                              const cloud::DocumentList& list, const cloud::FollowChange& change) {
            if (events++ % sampleEvery != 0) {
                onData(list, change);
                return;
            }
            const std::int64_t start = threadCpuNs();
            onData(list, change);
            handlerNs += (threadCpuNs() - start) * sampleEvery;
        };
        if (handlers.onCurrent)
            handlers.onCurrent = [this, onCurrent = std::move(handlers.onCurrent)] {
                const std::int64_t start = threadCpuNs();
                onCurrent();
                handlerNs += threadCpuNs() - start;
            };
        return m_database.follow(path, std::move(handlers));
    }

private:
    cloud::Database& m_database;
};

// Every run serves the same records on the same path.
const QString uid = QStringLiteral("u");
const QString sessionPath = QStringLiteral("timing_sessions/u/session_data_1");

RelayFigures runRelay(int n, int m)
{
    RelayFigures out;
    bench::ListenServer server(sessionPath.toStdString(), n);
    if (!server.start()) {
        out.error = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    cloud::Firestore firestore(QString::fromLatin1(bench::ListenServer::projectId), auth);
    TimedDatabase timed(firestore);
    auto session = bench::sessionRelay(timed, uid);

    const quint16 port = bench::startServer(*session);
    bench::LineReader reader(std::size_t(n + m));
    if (port == 0 || !reader.connectTo(port)) {
        out.error = QStringLiteral("the relay server did not start");
        return out;
    }
    if (!bench::waitUntil(
            [&] { return session->server().activeClient() != nullptr; }, 10000)) {
        out.error = QStringLiteral("the relay client was not accepted");
        return out;
    }

    const std::int64_t start = nowNs();
    const std::int64_t cpuStart = bench::cpuNs();
    session->startFeed();
    if (!bench::waitUntil([&] { return reader.lines() >= std::size_t(n); }, 600000)) {
        out.error = QStringLiteral("only %1 of %2 lines came").arg(reader.lines()).arg(n);
        return out;
    }
    out.cpuSeconds = double(bench::cpuNs() - cpuStart) / 1e9;
    out.seconds = double(reader.arrival(std::size_t(n - 1)) - server.initialStartNs()) / 1e9;
    out.handlersCpuS = double(timed.handlerNs) / 1e9;
    out.events = timed.events;
    out.firstRecordSentS = double(server.initialStartNs() - start) / 1e9;
    out.allRecordsSentS = double(server.currentSentNs() - start) / 1e9;
    out.firstLine = reader.firstLine();

    // One record at a time; the event loop runs here while a thread sends and waits.
    std::atomic<bool> done{false};
    std::thread driver([&] {
        for (int k = 0; k < m; ++k) {
            server.push();
            reader.waitFor(std::size_t(n + k + 1));
        }
        done = true;
    });
    bench::waitUntil([&] { return done.load(); }, 600000);
    if (!done) {
        out.error = QStringLiteral("live records stopped coming");
        // Closing the reader ends its waits, so the driver runs out.
        reader.close();
        session->stopServer();
        server.stop();
        driver.join();
        return out;
    }
    driver.join();
    const std::vector<std::int64_t> pushed = server.pushTimes();
    std::vector<double> samples;
    for (int k = 0; k < m && std::size_t(k) < pushed.size(); ++k)
        samples.push_back(double(reader.arrival(std::size_t(n + k)) - pushed[std::size_t(k)]));
    out.latency = latencies(samples);
    out.sentCount = session->server().sentCount();

    session->stopServer();
    reader.close();
    server.stop();
    return out;
}

/// The follow stream alone, to a subscriber that does nothing: how much of the relay's time is
/// the cloud client's (gRPC, decoding, the hop to the event loop, the document list).
Figures runFollowOnly(int n)
{
    Figures out;
    bench::ListenServer server(sessionPath.toStdString(), n);
    if (!server.start()) {
        out.error = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    cloud::Firestore firestore(QString::fromLatin1(bench::ListenServer::projectId), auth);
    std::int64_t last = 0;
    std::int64_t cpuEnd = 0;
    cloud::FollowHandlers handlers;
    handlers.onData = [&](const cloud::DocumentList& records, const cloud::FollowChange&) {
        if (records.size() >= n && last == 0) {
            last = nowNs();
            cpuEnd = bench::cpuNs();
        }
    };
    const std::int64_t cpuStart = bench::cpuNs();
    auto subscription = firestore.follow(sessionPath, std::move(handlers));
    if (!bench::waitUntil([&] { return last != 0; }, 600000))
        out.error = QStringLiteral("the follow stream did not deliver every record");
    out.seconds = double(last - server.initialStartNs()) / 1e9;
    out.cpuSeconds = double(cpuEnd - cpuStart) / 1e9;
    subscription.reset();
    server.stop();
    return out;
}

/// gRPC alone: a blocking client reads the same listen on this thread, decoding each message
/// and nothing more, up to the N-th document. The floor under anything that follows a listen
/// through gRPC.
Figures runGrpcOnly(int n)
{
    Figures out;
    bench::ListenServer server(sessionPath.toStdString(), n);
    if (!server.start()) {
        out.error = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    namespace v1 = google::firestore::v1;
    auto stub = v1::Firestore::NewStub(
        grpc::CreateChannel(server.host(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    const std::int64_t cpuStart = bench::cpuNs();
    auto stream = stub->Listen(&context);
    v1::ListenRequest request;
    request.mutable_add_target()->set_target_id(1);
    stream->Write(request);
    v1::ListenResponse response;
    int documents = 0;
    std::int64_t last = 0;
    while (documents < n && stream->Read(&response)) {
        if (response.has_document_change() && ++documents == n) {
            last = nowNs();
            out.cpuSeconds = double(bench::cpuNs() - cpuStart) / 1e9;
        }
    }
    out.seconds = double(last - server.initialStartNs()) / 1e9;
    if (documents != n)
        out.error = QStringLiteral("read %1 of %2 records").arg(documents).arg(n);
    context.TryCancel();
    server.stop();
    return out;
}

/// The runs of the whole or of a part: wall and CPU time of each, the first error.
struct Series {
    std::vector<double> wall;
    std::vector<double> cpuTime;
    QString error;

    void add(const Figures& run)
    {
        wall.push_back(run.seconds);
        cpuTime.push_back(run.cpuSeconds);
        if (error.isEmpty())
            error = run.error;
    }
    double seconds() const { return bench::percentile(wall, 50); }
    double cpu() const { return bench::percentile(cpuTime, 50); }
    QJsonObject toJson(int n) const
    {
        QJsonArray runs, cpuRuns;
        for (double s : wall)
            runs.append(s);
        for (double s : cpuTime)
            cpuRuns.append(s);
        return {{QStringLiteral("seconds"), seconds()},
                {QStringLiteral("records_per_s"), n / seconds()},
                {QStringLiteral("cpu_s"), cpu()},
                {QStringLiteral("cpu_us_per_record"), cpu() * 1e6 / n},
                {QStringLiteral("runs_s"), runs},
                {QStringLiteral("runs_cpu_s"), cpuRuns}};
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption recordsOption(QStringLiteral("records"), QStringLiteral("records N"),
                                     QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption liveOption(QStringLiteral("live"), QStringLiteral("live records M"),
                                  QStringLiteral("M"), QStringLiteral("1000"));
    QCommandLineOption repeatOption(QStringLiteral("repeat"),
                                    QStringLiteral("runs of the whole and of each part"),
                                    QStringLiteral("R"), QStringLiteral("3"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({recordsOption, liveOption, repeatOption, jsonOption});
    parser.process(application);
    const int n = parser.value(recordsOption).toInt();
    const int m = parser.value(liveOption).toInt();
    const int repeat = std::max(1, parser.value(repeatOption).toInt());

    // The baseline, the whole and its parts in turn, so that what the machine does meanwhile
    // falls on all; the medians of the runs are reported. The latencies are the first runs',
    // the only ones that measure them, one right after the other.
    Series baselines, relay, follow, grpcOnly;
    std::vector<double> handlersCpu;
    Figures baseline;
    RelayFigures first;
    for (int r = 0; r < repeat; ++r) {
        const Figures b = runBaseline(n, r == 0 ? m : 0);
        if (r == 0)
            baseline = b;
        baselines.add(b);
        const RelayFigures whole = runRelay(n, r == 0 ? m : 0);
        if (r == 0)
            first = whole;
        relay.add(whole);
        handlersCpu.push_back(whole.handlersCpuS);
        const Figures f = runFollowOnly(n);
        const Figures g = runGrpcOnly(n);
        follow.add(f);
        grpcOnly.add(g);
        std::fprintf(stderr,
                     "baseline %.3f s; relay %.3f s (CPU %.3f s, %.3f s of it in the handlers); "
                     "the follow stream alone %.3f s (CPU %.3f s); gRPC alone %.3f s (CPU %.3f "
                     "s)\n",
                     b.seconds, whole.seconds, whole.cpuSeconds, whole.handlersCpuS, f.seconds,
                     f.cpuSeconds, g.seconds, g.cpuSeconds);
    }
    // Each part is contained in the next: a part that costs more than what contains it measures
    // something else. Compared in CPU time, the work done, which the other programs of a shared
    // machine do not add to as they add to the wall time. The follow stream alone against the
    // whole relay only up to half again: its event loop, idle between messages, is woken for
    // up to twice as many of them as the relay's busier loop (each wake-up a cost on two
    // threads), and its CPU time has been seen up to a third above the whole relay's.
    constexpr double partTolerance = 1.5;
    const bool partsAddUp = grpcOnly.cpu() <= follow.cpu() &&
                            follow.cpu() <= relay.cpu() * partTolerance &&
                            bench::percentile(handlersCpu, 50) <= relay.cpu();

    const double baselineRate = n / baselines.seconds();
    const double relayRate = n / relay.seconds();
    QJsonObject relayJson = relay.toJson(n);
    relayJson[QStringLiteral("first_record_sent_s")] = first.firstRecordSentS;
    relayJson[QStringLiteral("all_records_sent_s")] = first.allRecordsSentS;
    relayJson[QStringLiteral("sent_count")] = qint64(first.sentCount);
    relayJson[QStringLiteral("first_line")] = QString::fromStdString(first.firstLine);
    relayJson[QStringLiteral("latency")] = toJson(first.latency);
    relayJson[QStringLiteral("handlers_cpu_s")] = bench::percentile(handlersCpu, 50);
    relayJson[QStringLiteral("handlers_cpu_us_per_record")] =
        bench::percentile(handlersCpu, 50) * 1e6 / n;
    QJsonObject results{
        {QStringLiteral("records"), n},
        {QStringLiteral("live_records"), m},
        {QStringLiteral("baseline"),
         QJsonObject{{QStringLiteral("seconds"), baselines.seconds()},
                     {QStringLiteral("records_per_s"), baselineRate},
                     {QStringLiteral("runs_s"), baselines.toJson(n)[QStringLiteral("runs_s")]},
                     {QStringLiteral("latency"), toJson(baseline.latency)}}},
        {QStringLiteral("relay"), relayJson},
        {QStringLiteral("follow_only"), follow.toJson(n)},
        {QStringLiteral("grpc_only"), grpcOnly.toJson(n)},
        {QStringLiteral("repeat"), repeat},
        {QStringLiteral("parts_add_up"), partsAddUp},
        {QStringLiteral("cost_ratio"), baselineRate / relayRate},
        {QStringLiteral("added_latency"),
         QJsonObject{{QStringLiteral("p50_us"), first.latency.p50Us - baseline.latency.p50Us},
                     {QStringLiteral("p99_us"), first.latency.p99Us - baseline.latency.p99Us}}},
    };
    QStringList errors;
    if (!baselines.error.isEmpty())
        errors << QStringLiteral("baseline: ") + baselines.error;
    if (!relay.error.isEmpty())
        errors << QStringLiteral("relay: ") + relay.error;
    if (!grpcOnly.error.isEmpty())
        errors << QStringLiteral("gRPC only: ") + grpcOnly.error;
    if (!follow.error.isEmpty())
        errors << QStringLiteral("follow only: ") + follow.error;
    if (errors.isEmpty() && !partsAddUp)
        errors << QStringLiteral("the parts do not add up (CPU time): gRPC alone %1 s, the "
                                 "follow stream alone %2 s, the whole relay %3 s, of which %4 s "
                                 "in the follow stream's handlers")
                      .arg(grpcOnly.cpu())
                      .arg(follow.cpu())
                      .arg(relay.cpu())
                      .arg(bench::percentile(handlersCpu, 50));
    if (!errors.isEmpty())
        results[QStringLiteral("errors")] = QJsonArray::fromStringList(errors);
    bench::writeResults({{QStringLiteral("relay"), results}}, parser.value(jsonOption));
    return errors.isEmpty() ? 0 : 1;
}
