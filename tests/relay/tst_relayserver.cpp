// The relay server with real TCP clients on the loopback address.

#include "lines.h"
#include "relayserver.h"
#include "sessiontimes.h"

#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <memory>
#include <QElapsedTimer>
#include <algorithm>
#include <QScopeGuard>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;

namespace
{

Document timeRecord(qint64 bib, qint64 msgCmd = 0)
{
    return Document{QStringLiteral("projects/p/databases/(default)/documents/s/%1").arg(bib),
                    {{QStringLiteral("msgCmd"), msgCmd},
                     {QStringLiteral("bib"), bib},
                     {QStringLiteral("inSqn"), bib + 100},
                     {QStringLiteral("chN"), qint64(1)},
                     {QStringLiteral("time"), qint64(452312345) + bib}}};
}

// A record whose time is text: it gives no line.
Document textTimeRecord(qint64 bib)
{
    Document doc = timeRecord(bib);
    doc.fields.insert(QStringLiteral("time"), QStringLiteral("12:00"));
    return doc;
}

QByteArray lineOf(qint64 bib)
{
    return *convertDocToMivoProtocol(timeRecord(bib));
}

// The status line the operator reads, from the server's state.
QString statusOf(const RelayServer& server)
{
    if (!server.isListening())
        return QStringLiteral("Server : OFF");
    if (const SocketClient* client = server.activeClient())
        return client->peerText() + QStringLiteral(" is connected");
    return QStringLiteral("Listen on 127.0.0.1 : %1").arg(server.port());
}

// A late line (a duplicate, a record sent again) would arrive within this, as in the live
// relay's tests.
constexpr int quietMs = 1000;

// `received` reaches `expected` and nothing more arrives.
#define QTRY_COMPARE_AND_KEEP(received, expected)                                                  \
    do {                                                                                           \
        QTRY_COMPARE(received, expected);                                                          \
        QTest::qWait(quietMs);                                                                     \
        QCOMPARE(received, expected);                                                              \
    } while (false)

QString listenText(const RelayServer& server)
{
    return QStringLiteral("Listen on 127.0.0.1 : %1").arg(server.port());
}

// The timing application's side: collects every byte that arrives.
class Peer
{
public:
    Peer()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    }

    bool connectTo(quint16 port, const QHostAddress& address = QHostAddress::LocalHost)
    {
        socket.connectToHost(address, port);
        return socket.waitForConnected(5000);
    }

    QString connectedText() const
    {
        return QStringLiteral("127.0.0.1 : %1 is connected").arg(socket.localPort());
    }

    bool isClosed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket socket;
    QByteArray received;
};

// A peer on a plain socket, for what Qt's sockets do not do: reset, half-close, never read.
class RawPeer
{
public:
    explicit RawPeer(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            qFatal("cannot connect to the relay");
    }
    ~RawPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    /// Closes at once with a reset.
    void reset()
    {
        const linger now{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(m_fd);
        m_fd = -1;
    }
    /// Sends its end, and still reads.
    void halfClose() { ::shutdown(m_fd, SHUT_WR); }
    /// Bytes that arrived and were not read yet.
    qint64 unread() const
    {
        int count = 0;
        ::ioctl(m_fd, FIONREAD, &count);
        return count;
    }
    void send(const QByteArray& bytes) { ::send(m_fd, bytes.constData(), size_t(bytes.size()), 0); }

    /// Everything until the relay's end (or silence for a few seconds).
    QByteArray readToEnd()
    {
        QByteArray all;
        while (m_fd >= 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
        return all;
    }
    /// Everything until the relay's end, while the event loop runs (the relay in this process
    /// must go on).
    /// `pace`: at most this many bytes every 10 ms (a slow reader), 0 for as fast as it comes.
    QByteArray readToEndServing(int pace = 0, QByteArray* sofar = nullptr)
    {
        QByteArray local;
        QByteArray& all = sofar ? *sofar : local;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000) {
            QTest::qWait(10);
            char buffer[65536];
            const size_t size = pace > 0 ? size_t(std::min<int>(pace, sizeof buffer)) : sizeof buffer;
            ssize_t n;
            while ((n = ::recv(m_fd, buffer, size, MSG_DONTWAIT)) > 0) {
                all.append(buffer, n);
                if (pace > 0)
                    break;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN))
                break;
        }
        return all;
    }
    /// The first `count` lines, waiting for them while the event loop runs.
    QByteArray readLines(int count)
    {
        QByteArray all;
        qsizetype lines = 0;
        QElapsedTimer clock;
        clock.start();
        while (lines < count && clock.elapsed() < 30000) {
            QTest::qWait(10);
            char buffer[65536];
            ssize_t n;
            while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                all.append(buffer, n);
                lines += QByteArrayView(buffer, n).count('\n');
            }
        }
        return all;
    }

private:
    int m_fd = -1;
};

// The lowest descriptor number not in use: with the limit there, no new one can be had.
rlim_t lowestFreeDescriptor()
{
    const int fd = ::dup(0); // the system gives the lowest free number
    ::close(fd);
    return rlim_t(fd);
}

} // namespace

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
    void stopWithAClient();
    void skipBacklog();
    void portTaken_data();
    void portTaken();
    void clientTextIsDroppedUnanswered();
    void resendFrom_data();
    void resendFrom();
};

void TestRelayServer::backlogThenLiveLines()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2, 1), timeRecord(3)});
    RelayServer server(times);
    QCOMPARE(statusOf(server), QStringLiteral("Server : OFF"));
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    QCOMPARE(server.start(0), std::nullopt);
    QVERIFY(server.isListening());
    QVERIFY(server.port() != 0);
    QCOMPARE(statusOf(server), listenText(server));
    QCOMPARE(listeningSpy.size(), 1);
    QCOMPARE(server.sentCount(), 0);

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), peer.connectedText());
    QVERIFY(server.activeClient());
    QTRY_COMPARE(server.sentCount(), 3);
    QCOMPARE(clientSpy.size(), 1);

    times.append(DocumentList{timeRecord(4)});
    times.append(DocumentList{timeRecord(5), timeRecord(6)});
    QTRY_COMPARE(server.sentCount(), 6);
    // The record with msgCmd 1 gives no line; the bytes are exactly the lines, in order.
    QTRY_COMPARE_AND_KEEP(peer.received, QByteArray("TN    1  101  1 12:33:51.23460 00000\t\r\n"
                                           "TN    3  103  1 12:33:51.23480 00000\t\r\n") +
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
        Peer peer;
        QVERIFY2(!peer.connectTo(server.port(), address), qPrintable(address.toString()));
    }
    QCOMPARE(statusOf(server), listenText(server));

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), peer.connectedText());
}

void TestRelayServer::reconnectGetsNoBacklogAgain()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer first;
    QVERIFY(first.connectTo(server.port()));
    QTRY_COMPARE_AND_KEEP(first.received, lineOf(1) + lineOf(2));
    first.socket.disconnectFromHost();
    QTRY_COMPARE(statusOf(server), listenText(server));
    QCOMPARE(server.activeClient(), nullptr);

    Peer second;
    QVERIFY(second.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), second.connectedText());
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

    Peer first;
    QVERIFY(first.connectTo(server.port()));
    QTRY_COMPARE(first.received, lineOf(1));
    first.socket.disconnectFromHost();
    QTRY_COMPARE(statusOf(server), listenText(server));

    QSignalSpy sentSpy(&server, &RelayServer::sentCountChanged);
    times.append(DocumentList{timeRecord(2)});
    times.append(DocumentList{timeRecord(3), timeRecord(4)});
    QTRY_COMPARE(server.sentCount(), 1);
    QCOMPARE(sentSpy.size(), 0);

    Peer second;
    QVERIFY(second.connectTo(server.port()));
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

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), peer.connectedText());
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

    Peer first;
    QVERIFY(first.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), first.connectedText());
    times.append(DocumentList{timeRecord(1, 1)});
    times.append(DocumentList{textTimeRecord(2)});
    times.append(DocumentList{timeRecord(3)});
    QTRY_COMPARE(server.sentCount(), 3);
    QTRY_COMPARE_AND_KEEP(first.received, lineOf(3));
    first.socket.disconnectFromHost();
    QTRY_COMPARE(statusOf(server), listenText(server));

    Peer second;
    QVERIFY(second.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), second.connectedText());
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

    Peer older;
    QVERIFY(older.connectTo(server.port()));
    QTRY_COMPARE(older.received, lineOf(1));
    Peer probe;
    QVERIFY(probe.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), probe.connectedText());
    QTRY_VERIFY(older.isClosed());
    QCOMPARE(older.received, lineOf(1));
    QTRY_COMPARE(server.findChildren<SocketClient*>().size(), 1);

    probe.socket.disconnectFromHost();
    QTRY_COMPARE(statusOf(server), listenText(server));
    QCOMPARE(server.activeClient(), nullptr);
    QVERIFY(probe.received.isEmpty());

    // The timing application comes back and gets what came meanwhile, then the live lines.
    times.append(DocumentList{timeRecord(2)});
    Peer again;
    QVERIFY(again.connectTo(server.port()));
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
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<int>("backlog");

    QTest::newRow("probes that connect and close at once") << QStringLiteral("probe") << 5000;
    QTest::newRow("never reads, then is reset") << QStringLiteral("reset") << 3000;
    QTest::newRow("stops sending, reads on") << QStringLiteral("half-close") << 5000;
    // Past what the system and the program hold for a peer that never reads.
    QTest::newRow("never reads, let go") << QStringLiteral("let go") << 200000;
}

void TestRelayServer::peersLeaving()
{
    QFETCH(QString, behaviour);
    QFETCH(int, backlog);

    SessionTimes times;
    DocumentList records;
    for (int bib = 1; bib <= backlog; ++bib)
        records << timeRecord(bib);
    times.append(records);
    QByteArray all;
    for (qsizetype i = 0; i < times.size(); ++i)
        all += times.at(i).line;
    RelayServer server(times);
    server.setStallTimeout(behaviour == u"let go" ? std::chrono::milliseconds(500)
                                                  : std::chrono::minutes(5));
    QCOMPARE(server.start(0), std::nullopt);
    QSignalSpy clientSpy(&server, &RelayServer::activeClientChanged);
    QList<qsizetype> counts;
    QObject::connect(&server, &RelayServer::sentCountChanged,
                     [&] { counts << server.sentCount(); });

    QByteArray read;
    if (behaviour == u"probe") {
        for (int i = 0; i < 20; ++i) {
            RawPeer probe(server.port());
            if (i % 2)
                probe.reset();
        }
        QTest::qWait(int(ConnectionGate::defaultDelay.count()) + 700);
        QCOMPARE(clientSpy.size(), 0);
        QCOMPARE(server.activeClient(), nullptr);
    } else {
        RawPeer peer(server.port(), behaviour == u"let go" ? 4096 : 0);
        QTRY_VERIFY(server.activeClient());
        const QString peerText = server.activeClient()->peerText();
        if (behaviour == u"reset") {
            // Everything sits unread on the peer's side: none of it is had.
            QTRY_COMPARE_WITH_TIMEOUT(peer.unread(), all.size(), 30000);
            QTest::qWait(200);
            QCOMPARE(server.sentCount(), 0);
            qInfo("%lld lines sat unread with the peer; the count said %lld", qint64(backlog),
                  qint64(server.sentCount()));
            peer.reset();
        } else if (behaviour == u"half-close") {
            peer.halfClose();
            read = peer.readToEndServing();
        }
        QTRY_VERIFY_WITH_TIMEOUT(clientSpy.size() >= 2 && !server.activeClient(), 30000);
        QCOMPARE(statusOf(server), listenText(server));
        if (behaviour == u"let go") {
            QCOMPARE(server.notReadingPeer(), peerText);
            read = peer.readToEnd();
        }
    }
    QTRY_VERIFY(server.findChildren<SocketClient*>().isEmpty());

    // The count only ever said what the peer had read: it never went back, and the peer read
    // at least that many whole lines.
    const qsizetype sent = server.sentCount();
    QVERIFY(std::is_sorted(counts.begin(), counts.end()));
    QByteArray firstLines;
    for (qsizetype i = 0; i < sent; ++i)
        firstLines += times.at(i).line;
    QVERIFY2(read.startsWith(firstLines), qPrintable(QStringLiteral("had %1, read %2 bytes")
                                                         .arg(sent)
                                                         .arg(read.size())));
    QVERIFY(all.startsWith(read));
    if (behaviour == u"let go") {
        // What the system held for it when it was let go goes to the next client too: a stuck
        // peer that reads after all has those twice, bounded by the small send buffer.
        qInfo("the peer let go read %lld lines more than it was counted; the next client has"
              " them too",
              qint64(read.count('\n') - sent));
        QVERIFY(read.size() - firstLines.size() <= 4 * SocketClient::systemSendBuffer);
        QVERIFY(sent < backlog);
    } else if (behaviour == u"half-close") {
        // What reached the system for it, it read, and that much was counted: exactly once
        // (the start of a line Qt had only part of in the system may end what it read).
        QCOMPARE(read.count('\n'), sent);
        QVERIFY(read.size() - firstLines.size() < times.at(0).line.size());
        QVERIFY(sent > 0);
    } else {
        QCOMPARE(sent, 0);
    }

    // The next client gets the rest, every line once.
    Peer next;
    QVERIFY(next.connectTo(server.port()));
    QTRY_COMPARE_WITH_TIMEOUT(next.received.size(), all.size() - firstLines.size(), 30000);
    QCOMPARE(firstLines + next.received, all);
    QTRY_COMPARE(server.sentCount(), backlog);
    qInfo("%s: the peer read %lld lines, the next client %lld, of %d", qPrintable(behaviour),
          qint64(read.count('\n')), qint64(next.received.count('\n')), backlog);
}

// A slow timing application is taken over while lines wait for it: it reads on what it was
// sent, and the newcomer gets exactly the rest, after it.
void TestRelayServer::takeoverFromASlowReader()
{
    SessionTimes times;
    DocumentList records;
    for (int bib = 1; bib <= 5000; ++bib)
        records << timeRecord(bib);
    times.append(records);
    QByteArray all;
    for (qsizetype i = 0; i < times.size(); ++i)
        all += times.at(i).line;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    RawPeer slow(server.port(), 8192);
    QTRY_VERIFY(server.activeClient());

    QByteArray slowRead;
    bool newcomerIn = false;
    Peer newcomer;
    // The newcomer connects once the slow one has read a part; the slow one reads on, paced.
    QTimer::singleShot(300, [&] { newcomerIn = newcomer.connectTo(server.port()); });
    slow.readToEndServing(2048, &slowRead);
    QVERIFY(newcomerIn);
    // Whole lines: the connection may end in the start of a line it was not sent whole, which
    // the newcomer gets whole.
    const QByteArray slowLines = slowRead.first(slowRead.lastIndexOf('\n') + 1);
    QVERIFY(all.sliced(slowLines.size()).startsWith(slowRead.sliced(slowLines.size())));
    QTRY_COMPARE_WITH_TIMEOUT(slowLines.size() + newcomer.received.size(), all.size(), 30000);
    QTest::qWait(quietMs);
    qInfo("the slow reader read %lld lines, the newcomer %lld", qint64(slowLines.count('\n')),
          qint64(newcomer.received.count('\n')));
    QVERIFY(slowLines.count('\n') > 0 && newcomer.received.count('\n') > 0);
    QCOMPARE(slowLines + newcomer.received, all);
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
    Peer client;
    QVERIFY(client.connectTo(server.port()));
    QTRY_COMPARE(client.received, lineOf(1) + lineOf(2));
    QTRY_COMPARE(server.sentCount(), 2);

    RawPeer web(server.port());
    for (const QByteArray& bytes : sends) {
        web.send(bytes);
        QTest::qWait(50);
    }
    QTest::qWait(int(ConnectionGate::defaultDelay.count()) + 300);
    QCOMPARE(statusOf(server), client.connectedText());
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

    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
    auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &original); });
    RawPeer first(server.port()); // waits in the listen queue: nothing runs the loop yet
    rlimit low = original;
    low.rlim_cur = lowestFreeDescriptor();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    QTest::qWait(300); // the accept fails for want of a descriptor
    QCOMPARE(server.activeClient(), nullptr);
    QVERIFY(server.isListening());

    restore.dismiss();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
    QTRY_VERIFY(server.activeClient() != nullptr);
    QCOMPARE(first.readLines(1), lineOf(1));
    Peer next;
    QVERIFY(next.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), next.connectedText());
    times.append(DocumentList{timeRecord(2)});
    QTRY_COMPARE(next.received, lineOf(2));
}

// A client that stops sending and reads to the end gets every line the relay counted as sent,
// also one written while the relay had not yet seen that end (Qt drops what it still holds in
// its own buffer when it closes the socket).
void TestRelayServer::lineWrittenAsTheClientLeavesStillReachesIt()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_VERIFY(server.activeClient());

    QCOMPARE(::shutdown(int(peer.socket.socketDescriptor()), SHUT_WR), 0);
    QThread::msleep(50); // the end is on its way, but the relay has not seen it yet
    times.append(DocumentList{timeRecord(1)});
    QTRY_COMPARE(server.sentCount(), 1);
    QTRY_VERIFY(peer.isClosed());
    QCOMPARE(peer.received, lineOf(1));
    QCOMPARE(server.activeClient(), nullptr);
}

void TestRelayServer::stopWithAClient()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2)});
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);
    const quint16 port = server.port();

    Peer peer;
    QVERIFY(peer.connectTo(port));
    QTRY_COMPARE(statusOf(server), peer.connectedText());
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    server.stop();
    QCOMPARE(statusOf(server), QStringLiteral("Server : OFF"));
    QVERIFY(!server.isListening());
    QCOMPARE(server.port(), 0);
    QCOMPARE(server.activeClient(), nullptr);
    QTRY_COMPARE(server.sentCount(), 2);
    QCOMPARE(listeningSpy.size(), 1);
    QTRY_VERIFY(peer.isClosed());
    QCOMPARE(peer.received, lineOf(1) + lineOf(2));
    QVERIFY(!Peer().connectTo(port));

    // Records taken while off go to the next client. The server closed first, so its side of
    // the old connection lingers in TIME_WAIT on this port: binding it again must still work.
    times.append(DocumentList{timeRecord(3)});
    QCOMPARE(server.start(port), std::nullopt);
    QCOMPARE(server.port(), port);
    QCOMPARE(statusOf(server), QStringLiteral("Listen on 127.0.0.1 : %1").arg(port));
    Peer next;
    QVERIFY(next.connectTo(port));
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

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(statusOf(server), peer.connectedText());
    times.append(DocumentList{timeRecord(4)});
    QTRY_COMPARE(peer.received, lineOf(4));

    // Records that were in the session before the answer but arrive only now (held while the
    // listen caught up, a later page) are passed without their lines.
    server.setOldRecords([](const Document& d) { return d.createTime >= 0 && d.createTime <= 1000; });
    Document late = timeRecord(5);
    late.createTime = 900;
    Document fresh = timeRecord(6);
    fresh.createTime = 1100;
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
    QCOMPARE(statusOf(server), QStringLiteral("Server : OFF"));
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

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(peer.received, lineOf(1));
    const QByteArray chatter = QByteArray("hello\r\n").repeated(20000);
    QCOMPARE(peer.socket.write(chatter), chatter.size());
    QTRY_COMPARE(peer.socket.bytesToWrite(), 0);

    // The next record arrives right after the backlog: nothing was answered in between.
    times.append(DocumentList{timeRecord(2)});
    QTRY_COMPARE(peer.received, lineOf(1) + lineOf(2));
    QCOMPARE(statusOf(server), peer.connectedText());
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
    QTest::newRow("a record not sent yet: nothing") << true << 5 << QList<qint64>{} << QList<qint64>{};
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
        return oldBibs.contains(d.fields.value(QStringLiteral("bib")).toLongLong());
    });
    QCOMPARE(server.start(0), std::nullopt);
    QByteArray first;
    for (qint64 bib : {1, 2, 4, 5})
        if (!oldBibs.contains(bib))
            first += lineOf(bib);
    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE_AND_KEEP(peer.received, first);
    QTRY_COMPARE(server.sentCount(), 5);

    Peer next;
    Peer* reader = &peer;
    if (!stayConnected) {
        peer.socket.disconnectFromHost();
        QTRY_COMPARE(statusOf(server), listenText(server));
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
        QVERIFY(next.connectTo(server.port()));
        QTRY_COMPARE(statusOf(server), next.connectedText());
        reader = &next;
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

QTEST_GUILESS_MAIN(TestRelayServer)
#include "tst_relayserver.moc"
