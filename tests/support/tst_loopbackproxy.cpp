// The loopback proxy: bytes pass both ways; cut and refused connections end for real.

#include "loopbackproxy.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using mivo::testsupport::LoopbackProxy;

namespace
{

// The longest wait for one step, not a fixed delay: the QTRY macros go on as soon as their
// condition holds.
constexpr int waitMs = 5000;

// The far end: keeps what it was sent and the connections it took.
class Target : public QObject
{
public:
    // Listens from construction on a port the system picks; tests read it from serverPort(). The
    // inner loop takes all pending connections, as one signal may stand for several.
    Target()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                sockets.append(s);
                // Bytes of all connections run together in order of arrival, so two clients
                // writing at once give no fixed order.
                connect(s, &QTcpSocket::readyRead, this, [this, s] { received += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, this, [this] { ++disconnects; });
            }
        });
    }
    QTcpServer server;
    // Entries are not removed, so the size counts the connections ever taken; a pointer turns null
    // if its socket is deleted.
    QList<QPointer<QTcpSocket>> sockets;
    QByteArray received;
    int disconnects = 0;
};

// `ended` turns true only when an established connection closes. An attempt that never connected
// leaves it false.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    bool ended = false;
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { ended = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

} // namespace

class TestLoopbackProxy : public QObject
{
    Q_OBJECT

private slots:
    void forwardsBothWaysAndPassesTheEnd();
    void cutDropsEveryConnection();
    void refusingClosesNewConnectionsOnly();
    void unreachableTargetClosesTheClient();
};

void TestLoopbackProxy::forwardsBothWaysAndPassesTheEnd()
{
    Target target;
    LoopbackProxy proxy(QStringLiteral("127.0.0.1:%1").arg(target.server.serverPort()));
    QVERIFY(proxy.listen());
    QVERIFY(proxy.port() != 0 && proxy.port() != target.server.serverPort());
    QCOMPARE(proxy.host(), QStringLiteral("127.0.0.1:%1").arg(proxy.port()));

    Client client(proxy.port());
    // Written before the connection stands; the socket holds the bytes until it does.
    client.socket.write("hello");
    QTRY_COMPARE_WITH_TIMEOUT(target.received, QByteArray("hello"), waitMs);
    // Checked once the bytes are through, when the proxy must have accepted the client.
    QCOMPARE(proxy.acceptedCount(), 1);
    QCOMPARE(proxy.openConnections(), 1);

    const QByteArray big(1 << 20, 'x'); // more than one socket buffer's worth
    target.sockets.first()->write(big);
    // Polling the size spares comparing a megabyte each time; the content is compared once
    // afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), big.size(), waitMs);
    QCOMPARE(client.received, big);

    // An orderly end travels through, after the last bytes.
    client.socket.write("bye");
    // Closes only after pending bytes are written, so "bye" must still arrive. An abort would drop
    // it.
    client.socket.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(target.disconnects, 1, waitMs);
    QCOMPARE(target.received, QByteArray("hellobye"));
    QTRY_COMPARE_WITH_TIMEOUT(proxy.openConnections(), 0, waitMs);
}

void TestLoopbackProxy::cutDropsEveryConnection()
{
    Target target;
    LoopbackProxy proxy(QStringLiteral("127.0.0.1"), target.server.serverPort());
    QVERIFY(proxy.listen());
    Client a(proxy.port());
    Client b(proxy.port());
    a.socket.write("a");
    b.socket.write("b");
    // Both connections must reach the target before the cut. Either byte may come first, so only
    // the size is compared.
    QTRY_COMPARE_WITH_TIMEOUT(target.received.size(), 2, waitMs);

    proxy.cutConnections();
    QTRY_VERIFY_WITH_TIMEOUT(a.ended && b.ended, waitMs);
    // The cut has to show at the far end as well as at the clients.
    QTRY_COMPARE_WITH_TIMEOUT(target.disconnects, 2, waitMs);
    QCOMPARE(proxy.openConnections(), 0);

    // Still listening: a new connection goes through.
    Client c(proxy.port());
    c.socket.write("c");
    QTRY_COMPARE_WITH_TIMEOUT(target.received.size(), 3, waitMs);
    // The count runs on across a cut: two before it and one after.
    QCOMPARE(proxy.acceptedCount(), 3);
}

void TestLoopbackProxy::refusingClosesNewConnectionsOnly()
{
    Target target;
    LoopbackProxy proxy(QStringLiteral("127.0.0.1:%1").arg(target.server.serverPort()));
    QVERIFY(proxy.listen());
    Client before(proxy.port());
    before.socket.write("1");
    // Makes sure this connection is fully through before refusing begins.
    QTRY_COMPARE_WITH_TIMEOUT(target.received, QByteArray("1"), waitMs);

    proxy.setRefusing(true);
    QVERIFY(proxy.isRefusing());
    Client refused(proxy.port());
    // `ended` needs a connection first, so a refusing proxy still accepts the client and then
    // closes it.
    QTRY_VERIFY_WITH_TIMEOUT(refused.ended, waitMs);
    QCOMPARE(refused.socket.state(), QAbstractSocket::UnconnectedState);
    before.socket.write("3"); // the open connection is left alone
    QTRY_COMPARE_WITH_TIMEOUT(target.received, QByteArray("13"), waitMs);
    // Still one: the refused client never got as far as the target.
    QCOMPARE(target.sockets.size(), 1);

    proxy.setRefusing(false);
    Client after(proxy.port());
    after.socket.write("4");
    QTRY_COMPARE_WITH_TIMEOUT(target.received, QByteArray("134"), waitMs);
    QCOMPARE(target.sockets.size(), 2);
}

void TestLoopbackProxy::unreachableTargetClosesTheClient()
{
    // A port the system just gave out and whose listener is closed at the end of the block, so
    // connecting to it fails.
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
        closedPort = gone.serverPort();
    }
    LoopbackProxy proxy(QStringLiteral("127.0.0.1"), closedPort);
    QVERIFY(proxy.listen());
    Client client(proxy.port());
    client.socket.write("anyone?");
    // The client does reach the proxy; it is the onward connection that fails, and that must close
    // the client's side too.
    QTRY_VERIFY_WITH_TIMEOUT(client.socket.state() == QAbstractSocket::UnconnectedState, waitMs);
    QCOMPARE(client.received, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(proxy.openConnections(), 0, waitMs);
}

QTEST_MAIN(TestLoopbackProxy)
#include "tst_loopbackproxy.moc"
