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
#include <memory>
#include <sys/socket.h>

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
    void olderClientLeaving();
    void activeClientLeaving();
    void lineWrittenAsTheClientLeavesStillReachesIt();
    void stopWithAClient();
    void skipBacklog();
    void portTaken_data();
    void portTaken();
    void clientTextIsDroppedUnanswered();
};

void TestRelayServer::backlogThenLiveLines()
{
    SessionTimes times;
    times.append(DocumentList{timeRecord(1), timeRecord(2, 1), timeRecord(3)});
    RelayServer server(times);
    QCOMPARE(server.status(), QStringLiteral("Server : OFF"));
    QSignalSpy statusSpy(&server, &RelayServer::statusChanged);
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    QCOMPARE(server.start(0), std::nullopt);
    QVERIFY(server.isListening());
    QVERIFY(server.port() != 0);
    QCOMPARE(server.status(), listenText(server));
    QCOMPARE(listeningSpy.size(), 1);
    QCOMPARE(server.sentCount(), 0);

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(server.status(), peer.connectedText());
    QVERIFY(server.activeClient());
    QCOMPARE(server.sentCount(), 3);
    QCOMPARE(statusSpy.size(), 2);

    times.append(timeRecord(4));
    times.append(DocumentList{timeRecord(5), timeRecord(6)});
    QCOMPARE(server.sentCount(), 6);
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
    QCOMPARE(server.status(), listenText(server));

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(server.status(), peer.connectedText());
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
    QTRY_COMPARE(server.status(), listenText(server));
    QCOMPARE(server.activeClient(), nullptr);

    Peer second;
    QVERIFY(second.connectTo(server.port()));
    QTRY_COMPARE(server.status(), second.connectedText());
    times.append(timeRecord(3));
    QTRY_COMPARE_AND_KEEP(second.received, lineOf(3));
    QCOMPARE(server.sentCount(), 3);
}

void TestRelayServer::recordsWhileNobodyIsConnectedAreTheNextBacklog()
{
    SessionTimes times;
    times.append(timeRecord(1));
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer first;
    QVERIFY(first.connectTo(server.port()));
    QTRY_COMPARE(first.received, lineOf(1));
    first.socket.disconnectFromHost();
    QTRY_COMPARE(server.status(), listenText(server));

    QSignalSpy sentSpy(&server, &RelayServer::sentCountChanged);
    times.append(timeRecord(2));
    times.append(DocumentList{timeRecord(3), timeRecord(4)});
    QCOMPARE(server.sentCount(), 1);
    QCOMPARE(sentSpy.size(), 0);

    Peer second;
    QVERIFY(second.connectTo(server.port()));
    QTRY_COMPARE_AND_KEEP(second.received, lineOf(2) + lineOf(3) + lineOf(4));
    QCOMPARE(server.sentCount(), 4);
    QCOMPARE(sentSpy.size(), 1);
}

// A client that connects while the session is still loading gets the records once they are in.
void TestRelayServer::clientConnectedBeforeTheRecordsGetsThemWhenAppended()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(server.status(), peer.connectedText());
    QCOMPARE(server.sentCount(), 0);

    times.append(DocumentList{timeRecord(1), timeRecord(2), timeRecord(3)});
    QCOMPARE(server.sentCount(), 3);
    QTRY_COMPARE_AND_KEEP(peer.received, lineOf(1) + lineOf(2) + lineOf(3));
}

void TestRelayServer::recordsWithoutALineAreNeverResent()
{
    SessionTimes times;
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer first;
    QVERIFY(first.connectTo(server.port()));
    QTRY_COMPARE(server.status(), first.connectedText());
    times.append(timeRecord(1, 1));
    times.append(textTimeRecord(2));
    times.append(timeRecord(3));
    QCOMPARE(server.sentCount(), 3);
    QTRY_COMPARE_AND_KEEP(first.received, lineOf(3));
    first.socket.disconnectFromHost();
    QTRY_COMPARE(server.status(), listenText(server));

    Peer second;
    QVERIFY(second.connectTo(server.port()));
    QTRY_COMPARE(server.status(), second.connectedText());
    times.append(timeRecord(4));
    QTRY_COMPARE_AND_KEEP(second.received, lineOf(4));
    QCOMPARE(server.sentCount(), 4);
}

// The newer client is the active one; the older one leaving changes nothing for it.
void TestRelayServer::olderClientLeaving()
{
    SessionTimes times;
    times.append(timeRecord(1));
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer older;
    QVERIFY(older.connectTo(server.port()));
    QTRY_COMPARE_AND_KEEP(older.received, lineOf(1));
    Peer newer;
    QVERIFY(newer.connectTo(server.port()));
    QTRY_COMPARE(server.status(), newer.connectedText());
    SocketClient* const active = server.activeClient();

    times.append(timeRecord(2));
    QTRY_COMPARE(newer.received, lineOf(2));

    QSignalSpy statusSpy(&server, &RelayServer::statusChanged);
    older.socket.disconnectFromHost();
    QTRY_VERIFY(older.isClosed());
    // The server sees the end; a later record shows whether the active client survived it.
    QTRY_COMPARE(server.findChildren<SocketClient*>().size(), 1);
    QCOMPARE(server.activeClient(), active);
    QCOMPARE(server.status(), newer.connectedText());
    QCOMPARE(statusSpy.size(), 0);
    times.append(timeRecord(3));
    QTRY_COMPARE_AND_KEEP(newer.received, lineOf(2) + lineOf(3));
}

// The active client leaving leaves the older connection open but without lines.
void TestRelayServer::activeClientLeaving()
{
    SessionTimes times;
    times.append(timeRecord(1));
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer older;
    QVERIFY(older.connectTo(server.port()));
    QTRY_COMPARE(older.received, lineOf(1));
    Peer newer;
    QVERIFY(newer.connectTo(server.port()));
    QTRY_COMPARE(server.status(), newer.connectedText());
    times.append(timeRecord(2));
    QTRY_COMPARE_AND_KEEP(newer.received, lineOf(2));

    newer.socket.disconnectFromHost();
    QTRY_COMPARE(server.status(), listenText(server));
    QCOMPARE(server.activeClient(), nullptr);
    QVERIFY(!older.isClosed());
    times.append(timeRecord(3));
    QCOMPARE(server.sentCount(), 2);

    // Stopping closes the older connection after whatever was queued for it: it got nothing
    // after the newer client came.
    server.stop();
    QTRY_VERIFY(older.isClosed());
    QCOMPARE(older.received, lineOf(1));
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
    times.append(timeRecord(1));
    QCOMPARE(server.sentCount(), 1);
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
    QTRY_COMPARE(server.status(), peer.connectedText());
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    server.stop();
    QCOMPARE(server.status(), QStringLiteral("Server : OFF"));
    QVERIFY(!server.isListening());
    QCOMPARE(server.port(), 0);
    QCOMPARE(server.activeClient(), nullptr);
    QCOMPARE(server.sentCount(), 2);
    QCOMPARE(listeningSpy.size(), 1);
    QTRY_VERIFY(peer.isClosed());
    QCOMPARE(peer.received, lineOf(1) + lineOf(2));
    QVERIFY(!Peer().connectTo(port));

    // Records taken while off go to the next client. The server closed first, so its side of
    // the old connection lingers in TIME_WAIT on this port: binding it again must still work.
    times.append(timeRecord(3));
    QCOMPARE(server.start(port), std::nullopt);
    QCOMPARE(server.port(), port);
    QCOMPARE(server.status(), QStringLiteral("Listen on 127.0.0.1 : %1").arg(port));
    Peer next;
    QVERIFY(next.connectTo(port));
    QTRY_COMPARE_AND_KEEP(next.received, lineOf(3));
    QCOMPARE(server.sentCount(), 3);
}

// "No Only New": the records taken so far are never sent.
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
    QTRY_COMPARE(server.status(), peer.connectedText());
    times.append(timeRecord(4));
    QTRY_COMPARE_AND_KEEP(peer.received, lineOf(4));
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
    QSignalSpy statusSpy(&server, &RelayServer::statusChanged);
    QSignalSpy listeningSpy(&server, &RelayServer::listeningChanged);

    const std::optional<QString> failure = server.start(other.serverPort());
    QVERIFY(failure.has_value());
    QVERIFY(!failure->isEmpty());
    QVERIFY(!server.isListening());
    QCOMPARE(server.status(), QStringLiteral("Server : OFF"));
    QCOMPARE(statusSpy.size(), 0);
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
    times.append(timeRecord(1));
    RelayServer server(times);
    QCOMPARE(server.start(0), std::nullopt);

    Peer peer;
    QVERIFY(peer.connectTo(server.port()));
    QTRY_COMPARE(peer.received, lineOf(1));
    const QByteArray chatter = QByteArray("hello\r\n").repeated(20000);
    QCOMPARE(peer.socket.write(chatter), chatter.size());
    QTRY_COMPARE(peer.socket.bytesToWrite(), 0);

    // The next record arrives right after the backlog: nothing was answered in between.
    times.append(timeRecord(2));
    QTRY_COMPARE_AND_KEEP(peer.received, lineOf(1) + lineOf(2));
    QCOMPARE(server.status(), peer.connectedText());
}

QTEST_GUILESS_MAIN(TestRelayServer)
#include "tst_relayserver.moc"
