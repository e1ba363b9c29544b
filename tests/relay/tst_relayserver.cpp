// The relay server with real TCP clients on the loopback address.

#include <lines.h>
#include <server/relayserver.h>
#include <sessiontimes.h>

#include <quiet.h>
#include <rawpeer.h>
#include <recorddocument.h>
#include <relayclient.h>

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <winsock2.h>
#endif

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;
using mivo::testsupport::RawPeer;
using Peer = mivo::testsupport::RelayClient;

namespace
{

// Bib `bib`; msgCmd 1 gives no line.
Document timeRecord(qint64 bib, qint64 msgCmd = 0)
{
    return mivo::testsupport::RecordDocument(bib).with("msgCmd", msgCmd);
}

// A record whose time is text: it gives no line.
Document textTimeRecord(qint64 bib)
{
    return mivo::testsupport::RecordDocument(bib).with("time", QStringLiteral("12:00"));
}

QByteArray lineOf(qint64 bib)
{
    return *convertDocToMivoProtocol(timeRecord(bib));
}

// Appends the records of bibs `first` to `last`, in one append.
void appendBibs(SessionTimes& times, int first, int last)
{
    DocumentList records;
    for (int bib = first; bib <= last; ++bib)
        records << timeRecord(bib);
    times.append(records);
}

// The lines of the session's records from position `from` on.
QByteArray linesFrom(const SessionTimes& times, qsizetype from = 0)
{
    QByteArray lines;
    for (qsizetype i = from; i < times.size(); ++i)
        lines += times.at(i).line();
    return lines;
}

// The peer the server serves, as it names it ("<address> : <port>"); empty while it serves
// none.
QString servedPeer(const RelayServer& server)
{
    const SocketClient* client = server.activeClient();
    return client ? client->peerText() : QString();
}

// Off: not listening, no port, no client.
#define QVERIFY_OFF(server)                                                                        \
    do {                                                                                           \
        QVERIFY(!(server).isListening());                                                          \
        QCOMPARE((server).port(), quint16(0));                                                     \
        QCOMPARE((server).activeClient(), nullptr);                                                \
    } while (false)

// Comes to listen on its port with no client.
#define QTRY_VERIFY_WAITING(server)                                                                \
    do {                                                                                           \
        QTRY_COMPARE((server).activeClient(), nullptr);                                            \
        QVERIFY((server).isListening());                                                           \
        QVERIFY((server).port() != 0);                                                             \
    } while (false)

#ifdef Q_OS_UNIX
// The lowest descriptor number not in use: with the limit there, no new one can be had.
rlim_t lowestFreeDescriptor()
{
    const int fd = ::dup(0); // the system gives the lowest free number
    ::close(fd);
    return rlim_t(fd);
}
#endif

// A peer against a relay with a backlog of lines, until it has gone.
struct Departure {
    RelayServer& server;
    QSignalSpy& clientSpy; ///< activeClientChanged
    const QByteArray& all; ///< the backlog's lines
    QByteArray read;       ///< what the peer read

    // The peer that was the client has gone, and the relay listens for the next.
    void waitUntilGone()
    {
        QTRY_VERIFY_WITH_TIMEOUT(clientSpy.size() >= 2 && !server.activeClient(), 30000);
        QTRY_VERIFY_WAITING(server);
    }
};
// What the peer does, from its connection to its end.
using Leave = std::function<void(Departure&)>;
// What the relay counted as had (`had` records, the first of `backlog`), given what the
// peer read and the lines of the records had.
using Judge = std::function<void(qsizetype had, int backlog, const QByteArray& read,
                                 const QByteArray& firstLines)>;

#ifdef Q_OS_UNIX
// A program of the user "nobody" (a process of its own) that connects to `port` on 127.0.0.1
// and reads for `ms` or until the relay ends the connection.
class AnotherUsersReader
{
public:
    AnotherUsersReader(quint16 port, int ms) : m_ms(ms)
    {
        int result[2];
        if (::pipe(result) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(result[0]);
            qint64 read = -1;
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in relay{};
                relay.sin_family = AF_INET;
                relay.sin_port = htons(port);
                relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0) {
                    read = 0;
                    timeval wait{ms / 1000, (ms % 1000) * 1000};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                    char buffer[4096];
                    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                        read += got;
                }
            }
            (void)!::write(result[1], &read, sizeof read);
            ::_exit(0);
        }
        ::close(result[1]);
        m_result = result[0];
    }
    ~AnotherUsersReader()
    {
        if (m_result >= 0)
            ::close(m_result);
    }

    /// The bytes it read, -1 when it could not run. The loop goes on while it reads: the relay
    /// runs in this process.
    qint64 read()
    {
        if (m_child <= 0)
            return -1;
        std::ignore = QTest::qWaitFor(
            [&] { return ::waitpid(m_child, nullptr, WNOHANG) == m_child; },
                        m_ms + 10000);
        qint64 bytes = -1;
        if (::read(m_result, &bytes, sizeof bytes) != sizeof bytes)
            bytes = -1;
        return bytes;
    }

private:
    int m_ms;
    pid_t m_child = -1;
    int m_result = -1;
};
#endif

} // namespace

Q_DECLARE_METATYPE(Leave)
Q_DECLARE_METATYPE(Judge)

class TestRelayServer : public QObject
{
    Q_OBJECT
private slots:
    void backlogThenLiveLines();
    void listensOnIPv4LoopbackOnly();
    void reconnectGetsNoBacklogAgain();
    void recordsWhileNobodyIsConnectedAreTheNextBacklog();
    void clientConnectedBeforeTheRecordsGetsThemWhenAppended();
    void recordsWithoutALineAreNeverResent();
    void newerClientTakesOver();
    void peersLeaving_data();
    void peersLeaving();
    void takeoverFromASlowReader();
    void webClientsGetNothing_data();
    void webClientsGetNothing();
    void acceptResumesAfterTooManyOpenFiles();
    void lineWrittenAsTheClientLeavesStillReachesIt();
    void readerThatStopsSendingAtOnce();
    void probeNoticedLateTakesNothing();
    void clientGoneWithoutSettling();
    void resendWhileTheClientIsFull_data();
    void resendWhileTheClientIsFull();
    void anotherUsersPeerGetsNothing_data();
    void anotherUsersPeerGetsNothing();
    void stopWithAClient();
    void skipBacklog();
    void portTaken_data();
    void portTaken();
    void clientTextIsDroppedUnanswered();
    void resendFrom_data();
    void resendFrom();
    void webRequestOnAnAdmittedConnection();
    void letGoInTheMiddleOfAPass();
};

void TestRelayServer::backlogThenLiveLines()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2, 1), timeRecord(3)});
    RelayServer server(times);
    QVERIFY_OFF(server);
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    QCOMPARE(server.start(0), std::nullopt);
    QVERIFY(server.isListening());
    QVERIFY(server.port() != 0);
    QCOMPARE(server.activeClient(), nullptr);
    QCOMPARE(listeningSpy.size(), 1);
    QCOMPARE(server.sentCount(), 0);

    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_COMPARE(servedPeer(server), peer.peerText());
    QVERIFY(server.activeClient());
    QTRY_COMPARE(server.sentCount(), 3);
    QCOMPARE(clientSpy.size(), 1);

    times.append(DocumentList{timeRecord(4)});
    times.append(DocumentList{timeRecord(5), timeRecord(6)});
    QTRY_COMPARE(server.sentCount(), 6);
    // The record with msgCmd 1 gives no line; the bytes are exactly the lines, in order.
    QTRY_COMPARE_AND_KEEP(peer.received, QByteArray("TN    1    1  1 10:00:01.00000 00000\t\r\n"
                                                    "TN    3    3  1 10:00:03.00000 00000\t\r\n") +
                                             lineOf(4) + lineOf(5) + lineOf(6));
}

// Nothing but 127.0.0.1 answers: not another loopback address, not IPv6, not the network.
void TestRelayServer::listensOnIPv4LoopbackOnly()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    QList<QHostAddress> elsewhere{QHostAddress(QStringLiteral("127.0.0.2")),
                                  QHostAddress::LocalHostIPv6};
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (!address.isLoopback())
            elsewhere << address;
    }
    for (const QHostAddress& address : elsewhere) {
        Peer peer(server.port(), address);
        QVERIFY2(!peer.connected(), qPrintable(address.toString()));
    }
    QVERIFY(server.isListening());
    QCOMPARE(server.activeClient(), nullptr);

    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_COMPARE(servedPeer(server), peer.peerText());
}

void TestRelayServer::reconnectGetsNoBacklogAgain()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer first(server.port());
    QVERIFY(first.connected());
    QTRY_COMPARE_AND_KEEP(first.received, lineOf(1) + lineOf(2));
    first.socket.disconnectFromHost();
    QTRY_VERIFY_WAITING(server);

    Peer second(server.port());
    QVERIFY(second.connected());
    QTRY_COMPARE(servedPeer(server), second.peerText());
    times.append(DocumentList{timeRecord(3)});
    QTRY_COMPARE(second.received, lineOf(3));
    QTRY_COMPARE(server.sentCount(), 3);
}

void TestRelayServer::recordsWhileNobodyIsConnectedAreTheNextBacklog()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer first(server.port());
    QVERIFY(first.connected());
    QTRY_COMPARE(first.received, lineOf(1));
    first.socket.disconnectFromHost();
    QTRY_VERIFY_WAITING(server);

    QSignalSpy sentSpy(&server, &RelayServer::sentCountChanged);
    times.append(DocumentList{timeRecord(2)});
    times.append(DocumentList{timeRecord(3), timeRecord(4)});
    QTRY_COMPARE(server.sentCount(), 1);
    QCOMPARE(sentSpy.size(), 0);

    Peer second(server.port());
    QVERIFY(second.connected());
    QTRY_COMPARE_AND_KEEP(second.received, lineOf(2) + lineOf(3) + lineOf(4));
    QTRY_COMPARE(server.sentCount(), 4);
    QVERIFY(!sentSpy.isEmpty());
}

// A client that connects while the session is still loading gets the records once they are in.
void TestRelayServer::clientConnectedBeforeTheRecordsGetsThemWhenAppended()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_COMPARE(servedPeer(server), peer.peerText());
    QCOMPARE(server.sentCount(), 0);

    times.append(DocumentList{timeRecord(1), timeRecord(2), timeRecord(3)});
    QTRY_COMPARE(server.sentCount(), 3);
    QTRY_COMPARE_AND_KEEP(peer.received, lineOf(1) + lineOf(2) + lineOf(3));
}

void TestRelayServer::recordsWithoutALineAreNeverResent()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer first(server.port());
    QVERIFY(first.connected());
    QTRY_COMPARE(servedPeer(server), first.peerText());
    times.append(DocumentList{timeRecord(1, 1)});
    times.append(DocumentList{textTimeRecord(2)});
    times.append(DocumentList{timeRecord(3)});
    QTRY_COMPARE(server.sentCount(), 3);
    QTRY_COMPARE_AND_KEEP(first.received, lineOf(3));
    first.socket.disconnectFromHost();
    QTRY_VERIFY_WAITING(server);

    Peer second(server.port());
    QVERIFY(second.connected());
    QTRY_COMPARE(servedPeer(server), second.peerText());
    times.append(DocumentList{timeRecord(4)});
    QTRY_COMPARE(second.received, lineOf(4));
    QTRY_COMPARE(server.sentCount(), 4);
}

// A newer connection takes over: the older one is closed after what it was sent (so the timing
// application behind it sees the end and comes back), the newer gets every later line. A probe
// that connects and leaves at once leaves the relay listening for the next client.
void TestRelayServer::newerClientTakesOver()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer older(server.port());
    QVERIFY(older.connected());
    QTRY_COMPARE(older.received, lineOf(1));
    Peer probe(server.port());
    QVERIFY(probe.connected());
    QTRY_COMPARE(servedPeer(server), probe.peerText());
    QTRY_VERIFY(older.isClosed());
    QCOMPARE(older.received, lineOf(1));
    QTRY_COMPARE(server.findChildren<SocketClient*>().size(), 1);

    probe.socket.disconnectFromHost();
    QTRY_VERIFY_WAITING(server);
    QVERIFY(probe.received.isEmpty());

    // The timing application comes back and gets what came meanwhile, then the live lines.
    times.append(DocumentList{timeRecord(2)});
    Peer again(server.port());
    QVERIFY(again.connected());
    QTRY_COMPARE(again.received, lineOf(2));
    times.append(DocumentList{timeRecord(3)});
    QTRY_COMPARE_AND_KEEP(again.received, lineOf(2) + lineOf(3));
    QTRY_COMPARE(server.sentCount(), 3);
}

// How peers leave, against a backlog. A record counts as had only once the peer read its line;
// whatever a peer had not read when it went is the next client's, and a connection that ends
// before it is a client (a port probe) takes nothing.
void TestRelayServer::peersLeaving_data()
{
    QTest::addColumn<Leave>("leave");
    QTest::addColumn<Judge>("judge");
    QTest::addColumn<int>("backlog");
    QTest::addColumn<int>("stallMs"); // how long a peer may stay stuck before it is let go

    const Judge hadNothing = [](qsizetype had, int, const QByteArray&, const QByteArray&) {
        QCOMPARE(had, 0);
    };
    constexpr int fiveMinutes = 5 * 60 * 1000;

    QTest::newRow("probes that connect and close at once") << Leave([](Departure& d) {
        for (int i = 0; i < 20; ++i) {
            RawPeer probe(d.server.port());
            QVERIFY(probe.connected());
            if (i % 2)
                probe.reset();
        }
        QTest::qWait(int(ConnectionGate::defaultDelay.count()) + 700);
        QCOMPARE(d.clientSpy.size(), 0);
        QCOMPARE(d.server.activeClient(), nullptr);
    }) << hadNothing << 5000 << fiveMinutes;

    QTest::newRow("never reads, then is reset") << Leave([](Departure& d) {
        RawPeer peer(d.server.port());
        QVERIFY(peer.connected());
        QTRY_VERIFY(d.server.activeClient());
        // As much as a client is given before it reads sits unread on the peer's side: none
        // of it is had. Never more than the limit: the line that would cross it waits.
        QTRY_VERIFY_WITH_TIMEOUT(peer.unread() > SocketClient::unreadLimit - lineOf(1).size(),
                                 30000);
        QTest::qWait(200);
        QVERIFY(peer.unread() <= SocketClient::unreadLimit);
        QCOMPARE(d.server.sentCount(), 0);
        qInfo("%lld bytes sat unread with the peer; the count said %lld", qint64(peer.unread()),
              qint64(d.server.sentCount()));
        peer.reset();
        d.waitUntilGone();
    }) << hadNothing << 3000 << fiveMinutes;

    // Only its sending side ended: it is a reader still, served to the end; then it goes.
    QTest::newRow("stops sending, reads on") << Leave([](Departure& d) {
        RawPeer peer(d.server.port());
        QVERIFY(peer.connected());
        QTRY_VERIFY(d.server.activeClient());
        peer.halfClose();
        d.read = peer.readLines(int(d.all.count('\n')));
        QTRY_COMPARE(d.server.sentCount(), d.all.count('\n'));
        QVERIFY(d.server.activeClient());
        peer.reset();
        d.waitUntilGone();
    }) << Judge([](qsizetype had, int backlog, const QByteArray& read, const QByteArray&) {
        QCOMPARE(had, backlog);
        QCOMPARE(read.count('\n'), backlog);
    }) << 5000 << fiveMinutes;

    // A timing application that stops reading for longer than the stall timeout (a modal
    // dialog, a debugger), with a backlog past what the system and the program hold for it, is
    // let go; when it comes back it reads what its side of the connection still holds. It was
    // counted nothing; those lines are the next client's too (the relay cannot take them back),
    // and they are never more than a client is given before it reads: the limit, to the byte.
    // With little room on its side, or room for more than that.
    const auto letGo = [](int receiveBuffer) {
        return Leave([receiveBuffer](Departure& d) {
            RawPeer peer(d.server.port(), receiveBuffer);
            QVERIFY(peer.connected());
            QTRY_VERIFY(d.server.activeClient());
            const QString peerText = d.server.activeClient()->peerText();
            d.waitUntilGone();
            QCOMPARE(d.server.notReadingPeer(), peerText);
            d.read = peer.readToEnd();
        });
    };
    const Judge readTwiceAtMostALimit = [](qsizetype had, int, const QByteArray& read,
                                           const QByteArray&) {
        qInfo("the peer let go read %lld lines (%lld bytes); the next client has them too",
              qint64(read.count('\n')), qint64(read.size()));
        QCOMPARE(had, 0);
        QVERIFY2(read.size() <= SocketClient::unreadLimit,
                 qPrintable(QString::number(read.size())));
    };
    QTest::newRow("never reads, little room, let go")
        << letGo(4096) << readTwiceAtMostALimit << 200000 << 500;
    QTest::newRow("never reads, room for more than it is given, let go")
        << letGo(0) << readTwiceAtMostALimit << 20000 << 500;
}

void TestRelayServer::peersLeaving()
{
    QFETCH(Leave, leave);
    QFETCH(Judge, judge);
    QFETCH(int, backlog);
    QFETCH(int, stallMs);

    SessionTimes times;
    appendBibs(times, 1, backlog);
    const QByteArray all = linesFrom(times);
    RelayServer server(times);
    server.setStallTimeout(std::chrono::milliseconds(stallMs));
    QCOMPARE(server.start(0), std::nullopt);
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);
    QList<qsizetype> counts;
    QObject::connect(&server, &RelayServer::sentCountChanged,
                     [&] { counts << server.sentCount(); });

    Departure departure{server, clientSpy, all, {}};
    leave(departure);
    if (QTest::currentTestFailed())
        return;
    const QByteArray& read = departure.read;
    QTRY_VERIFY(server.findChildren<SocketClient*>().isEmpty());

    // The count only ever said what the peer had read: it never went back, and the peer read
    // at least that many whole lines.
    const qsizetype had = server.sentCount();
    QVERIFY(std::is_sorted(counts.begin(), counts.end()));
    QByteArray firstLines;
    for (qsizetype i = 0; i < had; ++i)
        firstLines += times.at(i).line();
    QVERIFY2(read.startsWith(firstLines), qPrintable(QStringLiteral("had %1, read %2 bytes")
                                                         .arg(had)
                                                         .arg(read.size())));
    QVERIFY(all.startsWith(read));
    judge(had, backlog, read, firstLines);
    if (QTest::currentTestFailed())
        return;

    // The next client gets the rest, every line once. It reads in this process, between the
    // relay's own turns: on a busy machine that can look like a stall of a moment.
    server.setStallTimeout(std::chrono::minutes(5));
    Peer next(server.port());
    QVERIFY(next.connected());
    QTRY_COMPARE_WITH_TIMEOUT(next.received.size(), all.size() - firstLines.size(), 30000);
    QCOMPARE(firstLines + next.received, all);
    QTRY_COMPARE(server.sentCount(), backlog);
    qInfo("the peer read %lld lines, the next client %lld, of %d", qint64(read.count('\n')),
          qint64(next.received.count('\n')), backlog);
}

// A slow timing application is taken over while lines wait for it: it reads on what it was
// sent, and the newcomer gets exactly the rest, after it.
void TestRelayServer::takeoverFromASlowReader()
{
    SessionTimes times;
    appendBibs(times, 1, 5000);
    const QByteArray all = linesFrom(times);
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    RawPeer slow(server.port(), 8192);
    QTRY_VERIFY(server.activeClient());

    QByteArray slowRead;
    std::unique_ptr<Peer> newcomer;
    // The newcomer connects once the slow one has read a part; the slow one reads on, paced.
    QTimer::singleShot(300, [&] { newcomer = std::make_unique<Peer>(server.port()); });
    slow.readToEndServing(2048, &slowRead);
    QVERIFY(newcomer && newcomer->connected());
    // Whole lines: the connection may end in the start of a line it was not sent whole, which
    // the newcomer gets whole.
    const QByteArray slowLines = slowRead.first(slowRead.lastIndexOf('\n') + 1);
    QVERIFY(all.sliced(slowLines.size()).startsWith(slowRead.sliced(slowLines.size())));
    QTRY_COMPARE_WITH_TIMEOUT(slowLines.size() + newcomer->received.size(), all.size(), 30000);
    QTest::qWait(mivo::testsupport::quietMs);
    qInfo("the slow reader read %lld lines, the newcomer %lld", qint64(slowLines.count('\n')),
          qint64(newcomer->received.count('\n')));
    QVERIFY(slowLines.count('\n') > 0 && newcomer->received.count('\n') > 0);
    QCOMPARE(slowLines + newcomer->received, all);
    QTRY_COMPARE(server.sentCount(), 5000);
}

// A web client on the relay's port (any page the operator has open can send one) gets nothing
// and takes nothing over: the timing application stays connected and gets every line.
void TestRelayServer::webClientsGetNothing_data()
{
    QTest::addColumn<QList<QByteArray>>("sends");

    QTest::newRow("an HTTP request") << QList<QByteArray>{
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"};
    QTest::newRow("a preflight in two pieces")
        << QList<QByteArray>{"OPT", "IONS / HTTP/1.1\r\nOrigin: http://example.test\r\n\r\n"};
    QTest::newRow("a TLS hello") << QList<QByteArray>{
        QByteArray::fromHex("16030100a5010000a10303") + QByteArray(160, '\x01')};
}

void TestRelayServer::webClientsGetNothing()
{
    QFETCH(QList<QByteArray>, sends);

    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    Peer client(server.port());
    QVERIFY(client.connected());
    QTRY_COMPARE(client.received, lineOf(1) + lineOf(2));
    QTRY_COMPARE(server.sentCount(), 2);

    RawPeer web(server.port());
    QVERIFY(web.connected());
    for (const QByteArray& bytes : sends) {
        QVERIFY(web.send(bytes));
        QTest::qWait(50);
    }
    QTest::qWait(int(ConnectionGate::defaultDelay.count()) + 300);
    QCOMPARE(servedPeer(server), client.peerText());
    times.append(DocumentList{timeRecord(3)});
    QTRY_COMPARE_AND_KEEP(client.received, lineOf(1) + lineOf(2) + lineOf(3));
    QTRY_COMPARE(server.sentCount(), 3);
    const QByteArray answer = web.readToEnd();
    qInfo("the web client got %lld bytes; the timing application %lld lines",
          qint64(answer.size()), qint64(client.received.count('\n')));
    QVERIFY(answer.isEmpty());
    QVERIFY(!client.isClosed());
}

// Out of file descriptors, the relay cannot accept for a while; it tries again by itself and
// the next connection is served.
void TestRelayServer::acceptResumesAfterTooManyOpenFiles()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
#ifndef Q_OS_UNIX
    QSKIP("a process's descriptor limit is set only on Unix");
#else
    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
    auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &original); });
    RawPeer first(server.port()); // waits in the listen queue: nothing runs the loop yet
    QVERIFY(first.connected());
    rlimit low = original;
    low.rlim_cur = lowestFreeDescriptor();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The accept fails for want of a descriptor, and says so. A connection accepted would have
    // its SocketClient at once: none comes for longer than the admission delay (and less than
    // the retry, which would fail the same way).
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot accept a connection: ")));
    static_assert(ConnectionGate::defaultDelay + std::chrono::milliseconds(300) <
                  RelayServer::acceptRetry);
    const bool accepted = QTest::qWaitFor(
        [&] { return !server.findChildren<SocketClient*>().isEmpty(); },
        int(ConnectionGate::defaultDelay.count()) + 300);
    QVERIFY2(!accepted, "a connection was accepted with no descriptor to be had");
    QCOMPARE(server.activeClient(), nullptr);
    QVERIFY(server.isListening());

    // With descriptors again, the retry accepts the connection that waited, and it is served.
    restore.dismiss();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
    QTRY_COMPARE(server.findChildren<SocketClient*>().size(), 1);
    QTRY_VERIFY(server.activeClient() != nullptr);
    QCOMPARE(first.readLines(1), lineOf(1));
    Peer next(server.port());
    QVERIFY(next.connected());
    QTRY_COMPARE(servedPeer(server), next.peerText());
    times.append(DocumentList{timeRecord(2)});
    QTRY_COMPARE(next.received, lineOf(2));
#endif
}

// A client that stops sending and reads to the end gets every line the relay counted as had,
// also one written while the relay had not yet seen that end (Qt drops what it still holds in
// its own buffer when it closes the socket).
void TestRelayServer::lineWrittenAsTheClientLeavesStillReachesIt()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_VERIFY(server.activeClient());

#ifdef Q_OS_WIN
    QCOMPARE(::shutdown(SOCKET(peer.socket.socketDescriptor()), SD_SEND), 0);
#else
    QCOMPARE(::shutdown(int(peer.socket.socketDescriptor()), SHUT_WR), 0);
#endif
    QThread::msleep(50); // the end is on its way, but the relay has not seen it yet
    times.append(DocumentList{timeRecord(1)});
    QTRY_COMPARE(server.sentCount(), 1);
    QTRY_COMPARE(peer.received, lineOf(1));
    // It only stopped sending: it stays the client and gets what comes later.
    QTest::qWait(200);
    QCOMPARE(servedPeer(server), peer.peerText());
    times.append(DocumentList{timeRecord(2)});
    QTRY_COMPARE(peer.received, lineOf(1) + lineOf(2));
    QTRY_COMPARE(server.sentCount(), 2);
    QVERIFY(!peer.isClosed());
}

// "Resend from here" while the client has all it may have unread: as the lines on their way are
// read (they no longer count), the lines sent again follow, with no record coming after to
// push them.
void TestRelayServer::resendWhileTheClientIsFull_data()
{
    QTest::addColumn<bool>("stopsSending");
    QTest::newRow("a client") << false;
    QTest::newRow("a client that stopped sending") << true;
}

void TestRelayServer::resendWhileTheClientIsFull()
{
    QFETCH(bool, stopsSending);
    SessionTimes times;
    appendBibs(times, 1, 3000);
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    RawPeer peer(server.port(), 4096);
    QVERIFY(peer.connected());
    if (stopsSending)
        peer.halfClose();
    QTRY_VERIFY(server.activeClient());
    QByteArray read = peer.readLines(200);
    QTRY_VERIFY(server.sentCount() >= 150);
    QTRY_VERIFY(server.activeClient()->wantsMore() == false);

    QVERIFY(server.resendFrom(100));
    // What it read, what was on its way, then from 100 on again, to the end.
    const QByteArray fromHundred = linesFrom(times, 100);
    QElapsedTimer clock;
    clock.start();
    while (!read.endsWith(fromHundred) && clock.elapsed() < 20000)
        read += peer.readLines(1);
    QVERIFY2(read.endsWith(fromHundred), qPrintable(QStringLiteral("%1 lines read")
                                                        .arg(read.count('\n'))));
    QTRY_COMPARE(server.sentCount(), 3000);
}

// A client object that goes without settling, active or on its way out, holds up no client
// after it: the next one gets every line no client had.
void TestRelayServer::clientGoneWithoutSettling()
{
    SessionTimes times;
    appendBibs(times, 1, 2000);
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    // Neither reads: the first, taken over, is on its way out with lines unread; the second is
    // active and waits for it.
    RawPeer first(server.port(), 4096);
    QVERIFY(first.connected());
    QTRY_VERIFY(server.activeClient());
    const QString firstPeer = server.activeClient()->peerText();
    RawPeer second(server.port(), 4096);
    QVERIFY(second.connected());
    QTRY_VERIFY(server.activeClient() && server.activeClient()->peerText() != firstPeer);
    QCOMPARE(server.findChildren<SocketClient*>().size(), 2);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without settling")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without settling")));
    qDeleteAll(server.findChildren<SocketClient*>());
    QCOMPARE(server.activeClient(), nullptr);

    appendBibs(times, 2001, 2002);
    Peer third(server.port());
    QVERIFY(third.connected());
    QTRY_COMPARE_WITH_TIMEOUT(third.received, linesFrom(times), 30000);
    QTRY_COMPARE(server.sentCount(), 2002);
}

// `nc -N`: a reader that ends its sending side as soon as it has connected is no port probe
// that left; a probe that closed still is one.
void TestRelayServer::readerThatStopsSendingAtOnce()
{
    SessionTimes times;
    appendBibs(times, 1, 200);
    const QByteArray all = linesFrom(times);
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    {
        RawPeer probe(server.port());
        QVERIFY(probe.connected());
    }
    auto reader = std::make_unique<RawPeer>(server.port());
    QVERIFY(reader->connected());
    reader->halfClose();

    QCOMPARE(reader->readLines(200), all);
    QTRY_COMPARE(server.sentCount(), 200);
    times.append(DocumentList{timeRecord(201)});
    QCOMPARE(reader->readLines(1), lineOf(201));
    QTRY_COMPARE(server.sentCount(), 201);

    // When it closes, it goes, and the next client gets what comes after.
    reader.reset();
    QTRY_COMPARE_WITH_TIMEOUT(server.activeClient(), nullptr, 5000);
    Peer next(server.port());
    QVERIFY(next.connected());
    QTRY_COMPARE(servedPeer(server), next.peerText());
    times.append(DocumentList{timeRecord(202)});
    QTRY_COMPARE(next.received, lineOf(202));
}

// A port probe that closes within the admission moment while the relay's loop is busy: the
// gate's moment can come round before the program has heard of the close. However late it
// looks, a peer that has left is no client: the timing application stays and gets every line.
void TestRelayServer::probeNoticedLateTakesNothing()
{
    SessionTimes times;
    appendBibs(times, 1, 3);
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    Peer application(server.port());
    QVERIFY(application.connected());
    QTRY_COMPARE(servedPeer(server), application.peerText());
    QTRY_COMPARE(application.received, linesFrom(times));
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);

    auto probe = std::make_unique<RawPeer>(server.port());
    QVERIFY(probe->connected());
    QTRY_COMPARE(server.findChildren<SocketClient*>().size(), 2); // accepted: its moment runs
    // Due before the gate's moment: once the loop is free again both are due, and this one runs
    // first, in the same turn. The probe closes there, before the program can see it.
    QTimer closer;
    closer.setSingleShot(true);
    closer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&closer, &QTimer::timeout, [&] { probe.reset(); });
    closer.start(1);
    QThread::msleep(ConnectionGate::defaultDelay.count() + 200); // the loop, held busy

    QTRY_COMPARE(server.findChildren<SocketClient*>().size(), 1);
    QVERIFY(!probe);
    QCOMPARE(clientSpy.size(), 0);
    QCOMPARE(servedPeer(server), application.peerText());
    times.append(DocumentList{timeRecord(4)});
    QTRY_COMPARE(application.received, linesFrom(times));
}

// A program of another user of this computer (a scanner that reads banners, say) never reads a
// line nor takes over from the timing application, which gets every line once.
void TestRelayServer::anotherUsersPeerGetsNothing_data()
{
    QTest::addColumn<int>("admissionMs");
    QTest::newRow("admitted after the usual moment") << int(ConnectionGate::defaultDelay.count());
    // Refused before it could be judged at all, however soon it would be admitted.
    QTest::newRow("admitted at once") << 0;
}

void TestRelayServer::anotherUsersPeerGetsNothing()
{
    QFETCH(int, admissionMs);
#ifndef Q_OS_UNIX
    QSKIP("another user's program is made here with fork and setuid, on Unix only");
#else
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    SessionTimes times;
    appendBibs(times, 1, 1500);
    QByteArray all = linesFrom(times);
    RelayServer server(times);
    server.setAdmissionDelay(std::chrono::milliseconds(admissionMs));
    QCOMPARE(server.start(0), std::nullopt);
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);

    // Before the timing application connects, with lines waiting.
    AnotherUsersReader first(server.port(), 2000);
    QCOMPARE(first.read(), qint64(0));
    QCOMPARE(clientSpy.size(), 0);

    // While it is served, with lines coming.
    Peer application(server.port());
    QVERIFY(application.connected());
    QTRY_COMPARE(clientSpy.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(application.received, all, 30000);
    AnotherUsersReader second(server.port(), 3000);
    QTest::qWait(int(ConnectionGate::defaultDelay.count()) + 200);
    for (int bib = 1501; bib <= 2000; bib += 50) {
        DocumentList more;
        for (int next = bib; next < bib + 50; ++next) {
            more << timeRecord(next);
            all += lineOf(next);
        }
        times.append(more);
        QTest::qWait(50);
    }
    QCOMPARE(second.read(), qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(application.received, all, 30000);
    QCOMPARE(clientSpy.size(), 1);
    QCOMPARE(servedPeer(server), application.peerText());
    QTRY_COMPARE(server.sentCount(), 2000);
#endif
}

void TestRelayServer::stopWithAClient()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    const quint16 port = server.port();

    Peer peer(port);
    QVERIFY(peer.connected());
    QTRY_COMPARE(servedPeer(server), peer.peerText());
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    server.stop();
    QVERIFY_OFF(server);
    QTRY_COMPARE(server.sentCount(), 2);
    QCOMPARE(listeningSpy.size(), 1);
    QTRY_VERIFY(peer.isClosed());
    QCOMPARE(peer.received, lineOf(1) + lineOf(2));
    QVERIFY(!Peer(port).connected());

    // Records taken while off go to the next client. The server closed first, so its side of
    // the old connection lingers in TIME_WAIT on this port: binding it again must still work.
    times.append(DocumentList{timeRecord(3)});
    QCOMPARE(server.start(port), std::nullopt);
    QCOMPARE(server.port(), port);
    QTRY_VERIFY_WAITING(server);
    Peer next(port);
    QVERIFY(next.connected());
    QTRY_COMPARE_AND_KEEP(next.received, lineOf(3));
    QTRY_COMPARE(server.sentCount(), 3);
}

// "No Only New": the records taken so far are never sent, nor those that were there before.
void TestRelayServer::skipBacklog()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2), timeRecord(3)});
    RelayServer server(times);
    QSignalSpy sentSpy(&server, &RelayServer::sentCountChanged);
    server.skipBacklog();
    QCOMPARE(server.sentCount(), 3);
    QCOMPARE(sentSpy.size(), 1);
    QCOMPARE(server.start(0), std::nullopt);

    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_COMPARE(servedPeer(server), peer.peerText());
    times.append(DocumentList{timeRecord(4)});
    QTRY_COMPARE(peer.received, lineOf(4));

    // Records that were in the session before the answer but arrive only now (held while the
    // listen caught up, a later page) are passed without their lines.
    server.setOldRecords([](const Document& d) { return d.createTime() >= 0 && d.createTime() <= 1000; });
    Document late = timeRecord(5);
    late.setCreateTime(900);
    Document fresh = timeRecord(6);
    fresh.setCreateTime(1100);
    times.append(DocumentList{late, fresh, timeRecord(7)});
    QTRY_COMPARE_AND_KEEP(peer.received, lineOf(4) + lineOf(6) + lineOf(7));
    QTRY_COMPARE(server.sentCount(), 7);
}

// Another listener holds the port, on 127.0.0.1 or on a wildcard address: the relay stays off.
void TestRelayServer::portTaken_data()
{
    QTest::addColumn<QHostAddress>("otherAddress");

    QTest::newRow("127.0.0.1") << QHostAddress(QHostAddress::LocalHost);
    QTest::newRow("any IPv4") << QHostAddress(QHostAddress::AnyIPv4);
    QTest::newRow("any, dual stack") << QHostAddress(QHostAddress::Any);
}

void TestRelayServer::portTaken()
{
    QFETCH(QHostAddress, otherAddress);

    QTcpServer other;
    QVERIFY(other.listen(otherAddress, 0));
    SessionTimes times;
    RelayServer server(times);
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    const std::optional<QString> failure = server.start(other.serverPort());
    QVERIFY(failure.has_value());
    QVERIFY(!failure->isEmpty());
    QVERIFY(!server.isListening());
    QVERIFY_OFF(server);
    QCOMPARE(clientSpy.size(), 0);
    QCOMPARE(listeningSpy.size(), 0);

    // A second relay on a port that the first one holds is refused the same way.
    QCOMPARE(server.start(0), std::nullopt);
    RelayServer second(times);
    QVERIFY(second.start(server.port()).has_value());
    QVERIFY(!second.isListening());
}

void TestRelayServer::clientTextIsDroppedUnanswered()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_COMPARE(peer.received, lineOf(1));
    const QByteArray chatter = QByteArray("hello\r\n").repeated(20000);
    QCOMPARE(peer.socket.write(chatter), chatter.size());
    QTRY_COMPARE(peer.socket.bytesToWrite(), 0);

    // The next record arrives right after the backlog: nothing was answered in between.
    times.append(DocumentList{timeRecord(2)});
    QTRY_COMPARE(peer.received, lineOf(1) + lineOf(2));
    QCOMPARE(servedPeer(server), peer.peerText());
}

void TestRelayServer::resendFrom_data()
{
    QTest::addColumn<bool>("stayConnected"); // false: the client leaves, the next one gets them
    QTest::addColumn<int>("from");
    QTest::addColumn<QList<qint64>>("oldBibs"); // passed without their lines the first time
    QTest::addColumn<QList<qint64>>("again");   // the bibs whose lines come once more

    // Records: bibs 1 to 5; bib 3 gives no line.
    QTest::newRow("to the connected client") << true << 1 << QList<qint64>{} << QList<qint64>{2, 4, 5};
    QTest::newRow("to the next client") << false << 3 << QList<qint64>{} << QList<qint64>{4, 5};
    QTest::newRow("from the first") << true << 0 << QList<qint64>{} << QList<qint64>{1, 2, 4, 5};
    QTest::newRow("lines passed as old go too")
        << true << 0 << QList<qint64>{1, 2} << QList<qint64>{1, 2, 4, 5};
    QTest::newRow("a record not had yet: nothing") << true << 5 << QList<qint64>{} << QList<qint64>{};
    QTest::newRow("before the first: nothing") << true << -1 << QList<qint64>{} << QList<qint64>{};
}

// The records from a position on go to the client once more, each once, in order; the count
// goes back with them and follows; what comes later comes once.
void TestRelayServer::resendFrom()
{
    QFETCH(bool, stayConnected);
    QFETCH(int, from);
    QFETCH(QList<qint64>, oldBibs);
    QFETCH(QList<qint64>, again);

    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2), timeRecord(3, 1), timeRecord(4),
                              timeRecord(5)});
    RelayServer server(times);
    server.setOldRecords([&oldBibs](const Document& d) -> std::optional<bool> {
        return oldBibs.contains(d.fields().value(QStringLiteral("bib")).toLongLong());
    });
    QCOMPARE(server.start(0), std::nullopt);
    QByteArray first;
    for (qint64 bib : {1, 2, 4, 5})
        if (!oldBibs.contains(bib))
            first += lineOf(bib);
    Peer peer(server.port());
    QVERIFY(peer.connected());
    QTRY_COMPARE_AND_KEEP(peer.received, first);
    QTRY_COMPARE(server.sentCount(), 5);

    std::optional<Peer> next;
    Peer* reader = &peer;
    if (!stayConnected) {
        peer.socket.disconnectFromHost();
        QTRY_VERIFY_WAITING(server);
    }
    QList<qsizetype> counts;
    QObject::connect(&server, &RelayServer::sentCountChanged,
                     [&] { counts << server.sentCount(); });
    server.resendFrom(from);
    if (from >= 0 && from < 5)
        QCOMPARE(counts.value(0, -1), qsizetype(from));
    else
        QVERIFY(counts.isEmpty());
    if (!stayConnected) {
        next.emplace(server.port());
        QVERIFY(next->connected());
        QTRY_COMPARE(servedPeer(server), next->peerText());
        reader = &*next;
    }
    QByteArray resent;
    for (qint64 bib : again)
        resent += lineOf(bib);
    const QByteArray before = stayConnected ? first : QByteArray();
    QTRY_COMPARE_AND_KEEP(reader->received, before + resent);
    QTRY_COMPARE(server.sentCount(), 5);

    times.append(DocumentList{timeRecord(6)});
    QTRY_COMPARE_AND_KEEP(reader->received, before + resent + lineOf(6));
    QTRY_COMPARE(server.sentCount(), 6);
}

// A browser opens a connection ahead of a request (a preconnect) and sends the request only
// when the page asks for it: quiet for longer than the admission delay, it is admitted and
// takes over; the lines written to it meanwhile must still reach the timing application.
void TestRelayServer::webRequestOnAnAdmittedConnection()
{
    SessionTimes times;
    appendBibs(times, 1, 1000);
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    QSignalSpy recalled(&server, &RelayServer::recalled);
    Peer application(server.port());
    QVERIFY(application.connected());
    QTRY_COMPARE(server.sentCount(), 1000);

    QTcpSocket browser;
    browser.setReadBufferSize(4096); // one read of the response, as a browser's first
    browser.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(browser.waitForConnected(5000));
    // Quiet past the admission delay, it is admitted: the client now.
    QTRY_COMPARE(servedPeer(server), QStringLiteral("127.0.0.1 : %1").arg(browser.localPort()));
    DocumentList more;
    for (int bib = 1001; bib <= 1500; ++bib)
        more << timeRecord(bib);
    times.append(more);
    // It reads some of them (its first read), and they count as had.
    QTRY_VERIFY(server.sentCount() > 1000);
    QVERIFY(server.sentCount() < times.size());
    QCOMPARE(recalled.size(), 0);
    browser.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Its request shows it a web client after all: it is served no more, and what it read is
    // had no longer, from the first record it was given.
    QTRY_COMPARE(recalled.size(), 1);
    QCOMPARE(recalled.first().at(0).toLongLong(), 1000);
    QCOMPARE(server.sentCount(), 1000);
    QCOMPARE(servedPeer(server), QString());
    browser.abort();

    Peer again(server.port());
    QVERIFY(again.connected());
    QTRY_COMPARE(servedPeer(server), again.peerText());
    QTRY_COMPARE(server.sentCount(), times.size());
    const auto got = [&] { return application.received + again.received; };
    QTRY_COMPARE_WITH_TIMEOUT(got().count('\n'), times.size(), 5000);
    qInfo("the timing application got %lld of %lld lines; the count says %lld",
          qint64(got().count('\n')), qint64(times.size()), qint64(server.sentCount()));
    QCOMPARE(got(), linesFrom(times));
}

// Lines of one pass go to the system together at its end. A client let go for not reading by
// the first record of a pass (the loop was held up past the stall timeout) never gets that
// pass's lines: they were only in the program, and the next client gets them, once.
void TestRelayServer::letGoInTheMiddleOfAPass()
{
    SessionTimes times;
    DocumentList first;
    for (int bib = 1; bib <= 10; ++bib)
        first << timeRecord(bib);
    times.append(first);
    RelayServer server(times);
    server.setStallTimeout(std::chrono::milliseconds(300));
    server.setAdmissionDelay(std::chrono::milliseconds(50));
    QCOMPARE(server.start(0), std::nullopt);
    RawPeer stuck(server.port());
    QVERIFY(stuck.connected());
    QByteArray ten;
    for (int bib = 1; bib <= 10; ++bib)
        ten += lineOf(bib);
    QTRY_COMPARE(stuck.unread(), qint64(ten.size()));
    QThread::msleep(400); // the loop does not run: no look sees the stall before the pass
    DocumentList more;
    for (int bib = 11; bib <= 20; ++bib)
        more << timeRecord(bib);
    times.append(more);
    QCOMPARE(server.activeClient(), nullptr);
    QVERIFY(!server.notReadingPeer().isEmpty());
    QTRY_VERIFY(server.findChildren<SocketClient*>().isEmpty());
    QCOMPARE(stuck.readToEnd(300), ten);
    QCOMPARE(server.sentCount(), 0);
    server.setStallTimeout(std::chrono::minutes(5));
    Peer next(server.port());
    QVERIFY(next.connected());
    QTRY_COMPARE(server.sentCount(), 20);
    QByteArray all;
    for (int bib = 1; bib <= 20; ++bib)
        all += lineOf(bib);
    QTRY_COMPARE(next.received, all);
}

QTEST_GUILESS_MAIN(TestRelayServer)
#include "tst_relayserver.moc"
