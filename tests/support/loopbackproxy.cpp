#include "loopbackproxy.h"

#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace mivo::testsupport
{

namespace
{

// Closes a socket so that its peer sees a reset rather than an orderly end, the way a dropped
// network path or a crashed server looks to it.
void resetAndClose(QTcpSocket* socket)
{
    if (!socket)
        return;
#ifdef Q_OS_UNIX
    if (socket->socketDescriptor() != -1) {
        const linger hard{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
#endif
    socket->abort();
    socket->deleteLater();
}

} // namespace

LoopbackProxy::LoopbackProxy(const QString& targetHost, quint16 targetPort, QObject* parent)
    : QObject(parent), m_targetHost(targetHost), m_targetPort(targetPort)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackProxy::onNewConnection);
}

LoopbackProxy::LoopbackProxy(const QString& target, QObject* parent)
    : LoopbackProxy(target.section(u':', 0, -2), target.section(u':', -1).toUShort(), parent)
{
}

LoopbackProxy::~LoopbackProxy()
{
    close();
}

bool LoopbackProxy::listen()
{
    if (m_server.isListening())
        return true;
    if (!m_server.listen(QHostAddress::LocalHost, m_port))
        return false;
    m_port = m_server.serverPort();
    return true;
}

void LoopbackProxy::close()
{
    m_server.close();
    cutConnections();
}

QString LoopbackProxy::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

void LoopbackProxy::cutConnections()
{
    const QList<Link> links = std::exchange(m_links, {});
    for (const Link& link : links) {
        resetAndClose(link.client);
        resetAndClose(link.upstream);
    }
}

void LoopbackProxy::setRefusing(bool refusing)
{
    m_refusing = refusing;
}

int LoopbackProxy::openConnections() const
{
    int n = 0;
    for (const Link& link : m_links)
        n += link.client && link.client->state() == QAbstractSocket::ConnectedState;
    return n;
}

void LoopbackProxy::finish(const Link& link, QTcpSocket* ended)
{
    const qsizetype removed =
        m_links.removeIf([&](const Link& l) { return l.client == link.client; });
    if (removed == 0)
        return; // the other side ended it already, or it was cut
    QTcpSocket* other = ended == link.client ? link.upstream.data() : link.client.data();
    if (other) {
        if (ended && other->state() == QAbstractSocket::ConnectedState)
            other->write(ended->readAll());
        connect(other, &QTcpSocket::disconnected, other, &QObject::deleteLater);
        other->disconnectFromHost();
        if (other->state() == QAbstractSocket::UnconnectedState)
            other->deleteLater();
    }
    if (ended)
        ended->deleteLater();
}

void LoopbackProxy::onNewConnection()
{
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        if (m_refusing) {
            // A plain close: the client sees its new connection end (or reset, when its first
            // bytes are already here).
            client->abort();
            client->deleteLater();
            continue;
        }
        ++m_accepted;
        client->setParent(this);
        auto* upstream = new QTcpSocket(this);
        const Link link{client, upstream};
        m_links.append(link);

        // Bytes from the client wait in its buffer until the upstream side is connected.
        connect(upstream, &QTcpSocket::connected, client,
                [client, upstream] { upstream->write(client->readAll()); });
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });

        // An end on one side is passed on to the other once what is still buffered is out.
        connect(client, &QTcpSocket::disconnected, this,
                [this, link] { finish(link, link.client); });
        connect(upstream, &QTcpSocket::disconnected, this,
                [this, link] { finish(link, link.upstream); });
        // The target refused the connection or it broke: the client sees a reset.
        connect(upstream, &QTcpSocket::errorOccurred, this,
                [this, link](QAbstractSocket::SocketError error) {
                    if (error == QAbstractSocket::RemoteHostClosedError)
                        return; // an orderly end, passed on by the handler above
                    if (m_links.removeIf([&](const Link& l) { return l.client == link.client; }))
                        resetAndClose(link.client);
                    if (link.upstream)
                        link.upstream->deleteLater();
                });

        upstream->connectToHost(m_targetHost, m_targetPort);
        emit connectionAccepted();
    }
}

} // namespace mivo::testsupport
