#pragma once

#include "sessiontimes.h"

#include <QAbstractSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace mivo::relay
{

class RelayServer;

/// One accepted connection of the relay server. It only sends: what the peer writes is read
/// and dropped. Its end or error is reported to the server, once.
class SocketClient : public QObject
{
    Q_OBJECT
public:
    SocketClient(QTcpSocket* connection, RelayServer& owner);

    /// The peer as "<address> : <port>", taken when the connection was accepted.
    QString peerText() const { return m_peerText; }
    /// Queues one protocol line for sending.
    void write(const QByteArray& line);
    /// Closes the connection once what is queued has gone, then deletes this object.
    void close();

    void errorHandler(QAbstractSocket::SocketError error);
    void finishedHandler();

private:
    void messageHandler();
    void ended();

    QTcpSocket* m_connection;
    RelayServer& m_owner;
    QString m_peerText;
    bool m_ended = false;
    bool m_closing = false;
};

/// The local relay: listens on 127.0.0.1 only, never sharing its port, and hands the session's
/// records as protocol lines to the newest client. A client gets the records from sentCount()
/// on as soon as it connects, then each record as it is appended.
class RelayServer : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 7000;

    explicit RelayServer(SessionTimes& times, QObject* parent = nullptr);
    ~RelayServer() override;

    /// Starts listening on 127.0.0.1:`port` (0: a free port). Does nothing when listening already.
    /// On failure returns the reason and stays off.
    std::optional<QString> start(quint16 port = defaultPort);
    /// Closes the active client, any older connection and then the listener. sentCount() stays.
    void stop();
    /// The records taken so far count as handed on: a client gets only those appended later.
    void skipBacklog();

    bool isListening() const { return m_server != nullptr; }
    /// The port listened on, 0 while off.
    quint16 port() const;
    /// The position in the session's records up to which records have been handed to a client.
    qsizetype sentCount() const { return m_sentCount; }
    /// "Server : OFF", "Listen on 127.0.0.1 : <port>" or "<address> : <port> is connected".
    QString status() const { return m_status; }
    /// The client that receives new lines, or nullptr.
    SocketClient* activeClient() const { return m_activeClient; }

    /// The active client has gone: the status goes back to listening.
    void socketClosed();

signals:
    void statusChanged();
    void sentCountChanged();
    void listeningChanged();

private:
    friend class SocketClient;

    void acceptConnections();
    void handOn();
    void clientEnded(SocketClient* client);
    void setStatus(const QString& status);
    QString listeningText() const;

    SessionTimes& m_times;
    QTcpServer* m_server = nullptr;
    QPointer<SocketClient> m_activeClient;
    qsizetype m_sentCount = 0;
    QString m_status;
};

} // namespace mivo::relay
