#include "relayserver.h"

#include "lines.h"
#include "logging.h"
#include "loopbacklistener.h"

#include <QSignalBlocker>
#include <QTcpServer>
#include <QTcpSocket>

namespace mivo::relay
{

namespace
{
const QString offText = QStringLiteral("Server : OFF");
}

SocketClient::SocketClient(QTcpSocket* connection, RelayServer& owner)
    : QObject(&owner), m_connection(connection), m_owner(owner),
      m_peerText(connection->peerAddress().toString() + QStringLiteral(" : ") +
                 QString::number(connection->peerPort()))
{
    m_connection->setParent(this);
    connect(m_connection, &QTcpSocket::readyRead, this, &SocketClient::messageHandler);
    connect(m_connection, &QTcpSocket::errorOccurred, this, &SocketClient::errorHandler);
    connect(m_connection, &QTcpSocket::disconnected, this, &SocketClient::finishedHandler);
}

void SocketClient::write(const QByteArray& line)
{
    m_connection->write(line);
    // Into the system's buffer now: a client that has stopped sending but still reads would
    // otherwise lose what Qt still holds when the end of its side closes the socket.
    m_connection->flush();
}

void SocketClient::close()
{
    m_ended = true;
    if (m_closing)
        return;
    m_closing = true;
    if (m_connection->error() == QAbstractSocket::UnknownSocketError)
        qCDebug(lcRelay).noquote() << "client" << m_peerText << "closed";
    else
        qCDebug(lcRelay).noquote()
            << "client" << m_peerText << "disconnected:" << m_connection->errorString();
    if (m_connection->state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    connect(m_connection, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    m_connection->disconnectFromHost();
}

void SocketClient::messageHandler()
{
    m_connection->readAll();
}

void SocketClient::errorHandler(QAbstractSocket::SocketError)
{
    ended();
}

void SocketClient::finishedHandler()
{
    ended();
}

// A failed connection reports an error and then its end; only the first counts.
void SocketClient::ended()
{
    if (m_ended)
        return;
    m_ended = true;
    m_owner.clientEnded(this);
}

RelayServer::RelayServer(SessionTimes& times, QObject* parent)
    : QObject(parent), m_times(times), m_status(offText)
{
    connect(&m_times, &SessionTimes::appended, this, &RelayServer::handOn);
}

RelayServer::~RelayServer()
{
    const QSignalBlocker blocker(this);
    stop();
}

std::optional<QString> RelayServer::start(quint16 port)
{
    if (m_server)
        return std::nullopt;
    auto* server = new QTcpServer(this);
    if (std::optional<QString> failure = listenOnLoopback(*server, port)) {
        delete server;
        qCDebug(lcRelay).noquote() << "cannot listen on 127.0.0.1 :" << port << "-" << *failure;
        return failure;
    }
    m_server = server;
    connect(m_server, &QTcpServer::newConnection, this, &RelayServer::acceptConnections);
    setStatus(listeningText());
    emit listeningChanged();
    return std::nullopt;
}

void RelayServer::stop()
{
    if (!m_server)
        return;
    if (m_activeClient)
        m_activeClient->finishedHandler();
    for (SocketClient* client : findChildren<SocketClient*>(Qt::FindDirectChildrenOnly))
        client->close();
    m_server->close();
    m_server->deleteLater(); // stop() may run inside one of the server's own signals
    m_server = nullptr;
    setStatus(offText);
    emit listeningChanged();
}

void RelayServer::skipBacklog()
{
    if (m_sentCount == m_times.size())
        return;
    m_sentCount = m_times.size();
    emit sentCountChanged();
}

quint16 RelayServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void RelayServer::socketClosed()
{
    if (m_server)
        setStatus(listeningText());
}

void RelayServer::acceptConnections()
{
    while (QTcpSocket* connection = m_server ? m_server->nextPendingConnection() : nullptr) {
        auto* client = new SocketClient(connection, *this);
        qCDebug(lcRelay).noquote() << "client" << client->peerText() << "connected";
        // The backlog goes out in the same event that makes the client active, so no record
        // can fall between the backlog and the live lines.
        m_activeClient = client;
        handOn();
        setStatus(client->peerText() + QStringLiteral(" is connected"));
    }
}

// Each record is handed on once, in order: sentCount passes it whether or not it gives a line.
void RelayServer::handOn()
{
    const qsizetype before = m_sentCount;
    while (m_activeClient && m_sentCount < m_times.size()) {
        const cloud::Document& record = m_times.at(m_sentCount++);
        if (const std::optional<QByteArray> line = convertDocToMivoProtocol(record))
            m_activeClient->write(*line);
    }
    if (m_sentCount != before)
        emit sentCountChanged();
}

// An older connection ending changes nothing but itself.
void RelayServer::clientEnded(SocketClient* client)
{
    if (client == m_activeClient) {
        m_activeClient = nullptr;
        socketClosed();
    }
    client->close();
}

void RelayServer::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

QString RelayServer::listeningText() const
{
    return QStringLiteral("Listen on 127.0.0.1 : ") + QString::number(port());
}

} // namespace mivo::relay
