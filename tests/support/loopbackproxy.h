#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace mivo::testsupport
{

/// A TCP proxy on 127.0.0.1 (free port) in front of another server, so that a test can cut a
/// client's connections (a gRPC stream, a REST call) for real. Runs on the test's event loop.
class LoopbackProxy : public QObject
{
    Q_OBJECT
public:
    /// Forwards to targetHost:targetPort ("127.0.0.1", 8080).
    LoopbackProxy(const QString& targetHost, quint16 targetPort, QObject* parent = nullptr);
    /// Forwards to "host:port", e.g. LocalCloud::firestoreHost().
    explicit LoopbackProxy(const QString& target, QObject* parent = nullptr);
    ~LoopbackProxy() override;

    /// Starts listening on a free loopback port (on the same port again after close()).
    bool listen();
    /// Stops listening and cuts every connection.
    void close();

    quint16 port() const { return m_port; }
    QString host() const; ///< "127.0.0.1:PORT", to put where a "host:port" is wanted

    /// Drops every open connection both ways, at once (a reset where the platform allows).
    void cutConnections();
    /// While refusing, new connections are accepted and closed at once, before any byte passes.
    void setRefusing(bool refusing);
    bool isRefusing() const { return m_refusing; }

    int openConnections() const;                     ///< client connections being forwarded now
    int acceptedCount() const { return m_accepted; } ///< connections forwarded so far

signals:
    void connectionAccepted();

private:
    struct Link {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
    };
    void onNewConnection();
    void finish(const Link& link, QTcpSocket* ended);

    QString m_targetHost;
    quint16 m_targetPort = 0;
    quint16 m_port = 0;
    bool m_refusing = false;
    int m_accepted = 0;
    QTcpServer m_server;
    QList<Link> m_links;
};

} // namespace mivo::testsupport
