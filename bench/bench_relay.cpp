// The relay's cost against the loopback limit.
//
//   bench_relay [--records N] [--live M] [--json FILE]      (defaults: 100000, 1000)
//
// Relay: an in-process stand-in for the Firestore service (ListenServer) answers the listen with
// N records; they go through the real path: the cloud client's follow stream (gRPC, decoding,
// the document list), the session feed, SessionTimes, the protocol line, the output text and
// the relay server, to a TCP client on loopback that reads on its own thread. Timed from the
// start of the feed to the arrival of the N-th line. Then M more records are sent one at a
// time, each once the line before it has arrived: the latency of one record, from the moment
// the server writes it to the arrival of its line.
//
// Baseline, in the same run: the same N lines written over a loopback TCP connection to the
// same reader, one send() each and nothing else; then M lines one at a time, each once the one
// before has arrived.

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
    std::string firstLine;
    qsizetype sentCount = 0;
};

RelayFigures runRelay(int n, int m)
{
    RelayFigures out;
    const QString uid = QStringLiteral("u");
    bench::ListenServer server(
        QStringLiteral("timing_sessions/%1/session_data_1").arg(uid).toStdString(), n);
    if (!server.start()) {
        out.error = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    cloud::Firestore firestore(QString::fromLatin1(bench::ListenServer::projectId), auth);
    auto session = bench::sessionRelay(firestore, uid);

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
    session->startFeed();
    if (!bench::waitUntil([&] { return reader.lines() >= std::size_t(n); }, 600000)) {
        out.error = QStringLiteral("only %1 of %2 lines came").arg(reader.lines()).arg(n);
        return out;
    }
    out.seconds = double(reader.arrival(std::size_t(n - 1)) - start) / 1e9;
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
    bench::ListenServer server("timing_sessions/u/session_data_2", n);
    if (!server.start()) {
        out.error = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    cloud::Firestore firestore(QString::fromLatin1(bench::ListenServer::projectId), auth);
    std::int64_t last = 0;
    cloud::FollowHandlers handlers;
    handlers.onData = [&](const cloud::DocumentList& records, const cloud::FollowChange&) {
        if (records.size() >= n && last == 0)
            last = nowNs();
    };
    const std::int64_t start = nowNs();
    auto subscription =
        firestore.follow(QStringLiteral("timing_sessions/u/session_data_2"), std::move(handlers));
    if (!bench::waitUntil([&] { return last != 0; }, 600000))
        out.error = QStringLiteral("the follow stream did not deliver every record");
    out.seconds = double(last - start) / 1e9;
    subscription.reset();
    server.stop();
    return out;
}

/// gRPC alone: a blocking client reads the same listen to CURRENT on this thread, decoding each
/// message and nothing more. The floor under anything that follows a listen through gRPC.
Figures runGrpcOnly(int n)
{
    Figures out;
    bench::ListenServer server("timing_sessions/u/session_data_3", n);
    if (!server.start()) {
        out.error = QStringLiteral("the Listen stand-in did not start");
        return out;
    }
    namespace v1 = google::firestore::v1;
    auto stub = v1::Firestore::NewStub(
        grpc::CreateChannel(server.host(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    const std::int64_t start = nowNs();
    auto stream = stub->Listen(&context);
    v1::ListenRequest request;
    request.mutable_add_target()->set_target_id(1);
    stream->Write(request);
    v1::ListenResponse response;
    int documents = 0;
    while (stream->Read(&response)) {
        if (response.has_document_change())
            ++documents;
        else if (response.has_target_change() &&
                 response.target_change().target_change_type() == v1::TargetChange::CURRENT)
            break;
    }
    out.seconds = double(nowNs() - start) / 1e9;
    if (documents != n)
        out.error = QStringLiteral("read %1 of %2 records").arg(documents).arg(n);
    context.TryCancel();
    server.stop();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption recordsOption(QStringLiteral("records"), QStringLiteral("records N"),
                                     QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption liveOption(QStringLiteral("live"), QStringLiteral("live records M"),
                                  QStringLiteral("M"), QStringLiteral("1000"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({recordsOption, liveOption, jsonOption});
    parser.process(application);
    const int n = parser.value(recordsOption).toInt();
    const int m = parser.value(liveOption).toInt();

    const Figures baseline = runBaseline(n, m);
    const RelayFigures relay = runRelay(n, m);
    const Figures follow = runFollowOnly(n);
    const Figures grpcOnly = runGrpcOnly(n);

    const double baselineRate = n / baseline.seconds;
    const double relayRate = n / relay.seconds;
    QJsonObject results{
        {QStringLiteral("records"), n},
        {QStringLiteral("live_records"), m},
        {QStringLiteral("baseline"),
         QJsonObject{{QStringLiteral("seconds"), baseline.seconds},
                     {QStringLiteral("records_per_s"), baselineRate},
                     {QStringLiteral("latency"), toJson(baseline.latency)}}},
        {QStringLiteral("relay"),
         QJsonObject{{QStringLiteral("seconds"), relay.seconds},
                     {QStringLiteral("records_per_s"), relayRate},
                     {QStringLiteral("first_record_sent_s"), relay.firstRecordSentS},
                     {QStringLiteral("all_records_sent_s"), relay.allRecordsSentS},
                     {QStringLiteral("sent_count"), qint64(relay.sentCount)},
                     {QStringLiteral("first_line"), QString::fromStdString(relay.firstLine)},
                     {QStringLiteral("latency"), toJson(relay.latency)}}},
        {QStringLiteral("follow_only"),
         QJsonObject{{QStringLiteral("seconds"), follow.seconds},
                     {QStringLiteral("records_per_s"), n / follow.seconds}}},
        {QStringLiteral("grpc_only"),
         QJsonObject{{QStringLiteral("seconds"), grpcOnly.seconds},
                     {QStringLiteral("records_per_s"), n / grpcOnly.seconds}}},
        {QStringLiteral("cost_ratio"), baselineRate / relayRate},
        {QStringLiteral("added_latency"),
         QJsonObject{{QStringLiteral("p50_us"), relay.latency.p50Us - baseline.latency.p50Us},
                     {QStringLiteral("p99_us"), relay.latency.p99Us - baseline.latency.p99Us}}},
    };
    QStringList errors;
    if (!baseline.error.isEmpty())
        errors << QStringLiteral("baseline: ") + baseline.error;
    if (!relay.error.isEmpty())
        errors << QStringLiteral("relay: ") + relay.error;
    if (!grpcOnly.error.isEmpty())
        errors << QStringLiteral("gRPC only: ") + grpcOnly.error;
    if (!follow.error.isEmpty())
        errors << QStringLiteral("follow only: ") + follow.error;
    if (!errors.isEmpty())
        results[QStringLiteral("errors")] = QJsonArray::fromStringList(errors);
    bench::writeResults({{QStringLiteral("relay"), results}}, parser.value(jsonOption));
    return errors.isEmpty() ? 0 : 1;
}
