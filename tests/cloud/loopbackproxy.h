#pragma once

// A TCP proxy on a free loopback port that forwards to another loopback port, for cutting the
// client's connections for real. Runs on the test's event loop.

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace mivo::cloud::test
{

class LoopbackProxy : public QObject
{
public:
    explicit LoopbackProxy(quint16 targetPort) : m_target(targetPort)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &LoopbackProxy::accept);
    }
    ~LoopbackProxy() override { stop(); }

    /// Listens on the port it had before, or on a free one the first time.
    bool start()
    {
        return m_server.listen(QHostAddress::LocalHost, m_port) && (m_port = m_server.serverPort());
    }
    /// Refuses new connections and drops the open ones.
    void stop()
    {
        m_server.close();
        cut();
    }
    /// Drops every open connection (both sides see a reset).
    void cut()
    {
        const auto pairs = std::exchange(m_pairs, {});
        for (const Pair& p : pairs) {
            if (p.client)
                p.client->abort();
            if (p.upstream)
                p.upstream->abort();
            if (p.client)
                p.client->deleteLater();
            if (p.upstream)
                p.upstream->deleteLater();
        }
    }
    quint16 port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    int accepted() const { return m_accepted; }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
    };

    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            ++m_accepted;
            auto* upstream = new QTcpSocket(this);
            client->setParent(this);
            m_pairs.append(Pair{client, upstream});
            // Bytes from the client wait in its buffer until the upstream side is connected.
            connect(upstream, &QTcpSocket::connected, client,
                    [client, upstream] { upstream->write(client->readAll()); });
            connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
                if (upstream->state() == QAbstractSocket::ConnectedState)
                    upstream->write(client->readAll());
            });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->abort(); });
            upstream->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    QTcpServer m_server;
    quint16 m_target;
    quint16 m_port = 0;
    int m_accepted = 0;
    QList<Pair> m_pairs;
};

} // namespace mivo::cloud::test
