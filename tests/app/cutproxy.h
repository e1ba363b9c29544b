#pragma once

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace mivo::apptest
{

/// A TCP relay on 127.0.0.1 in front of a local service, whose connections a test can cut for
/// real: cut() drops every connection and refuses new ones.
class CutProxy : public QObject
{
public:
    ~CutProxy() override { cut(); }

    /// Listens on a free loopback port and relays to target ("127.0.0.1:PORT").
    bool start(const QString& target)
    {
        const int colon = int(target.lastIndexOf(u':'));
        m_host = target.left(colon);
        m_port = target.mid(colon + 1).toUShort();
        connect(&m_server, &QTcpServer::newConnection, this, &CutProxy::accept);
        return m_server.listen(QHostAddress::LocalHost, 0);
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }

    void cut()
    {
        m_server.close();
        for (const QPointer<QTcpSocket>& socket : std::as_const(m_sockets)) {
            if (socket)
                socket->abort();
        }
        m_sockets.clear();
    }

private:
    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            auto* upstream = new QTcpSocket(this);
            client->setParent(this);
            m_sockets << client << upstream;
            pipe(client, upstream);
            pipe(upstream, client);
            upstream->connectToHost(m_host, m_port);
        }
    }

    static void pipe(QTcpSocket* from, QTcpSocket* to)
    {
        connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
        connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
    }

    QTcpServer m_server;
    QString m_host;
    quint16 m_port = 0;
    QList<QPointer<QTcpSocket>> m_sockets;
};

} // namespace mivo::apptest
