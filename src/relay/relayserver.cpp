#include "relayserver.h"

#include "logging.h"
#include "loopbacklistener.h"

#include <QSignalBlocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <utility>

namespace mivo::relay
{

RelayServer::RelayServer(SessionTimes& times, QObject* parent) : QObject(parent), m_times(times)
{
    connect(&m_times, &SessionTimes::appended, this, &RelayServer::handOn);
    m_acceptRetry.setSingleShot(true);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_server)
            m_server->resumeAccepting();
    });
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
    connect(m_server, &QTcpServer::acceptError, this, &RelayServer::acceptFailed);
    emit listeningChanged();
    return std::nullopt;
}

void RelayServer::stop()
{
    if (!m_server)
        return;
    if (m_activeClient) {
        dropActiveClient();
        socketClosed();
    }
    for (SocketClient* client : findChildren<SocketClient*>(Qt::FindDirectChildrenOnly))
        client->close();
    m_acceptRetry.stop();
    m_server->close();
    m_server->deleteLater(); // stop() may run inside one of the server's own signals
    m_server = nullptr;
    emit listeningChanged();
}

void RelayServer::skipBacklog()
{
    if (m_sentCount == m_times.size())
        return;
    const qsizetype from = m_sentCount;
    m_sentCount = m_times.size();
    m_handedOn = std::max(m_handedOn, m_sentCount);
    if (m_verdicts.size() < size_t(m_sentCount))
        m_verdicts.resize(size_t(m_sentCount), Verdict::Unknown);
    std::fill(m_verdicts.begin() + from, m_verdicts.begin() + m_sentCount, Verdict::Old);
    emit sentCountChanged();
    emit handedOn(from, m_sentCount, false);
}

quint16 RelayServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void RelayServer::socketClosed()
{
    emit activeClientChanged();
}

void RelayServer::acceptConnections()
{
    while (QTcpSocket* connection = m_server ? m_server->nextPendingConnection() : nullptr) {
        auto* client = new SocketClient(connection, m_stallTimeout, this);
        qCDebug(lcRelay).noquote() << "client" << client->peerText() << "connected";
        // The newer connection takes over; the older one gets nothing more, so it is closed
        // and the timing application behind it sees the end and can come back.
        if (m_activeClient)
            dropActiveClient();
        connect(client, &SocketClient::delivered, this,
                [this, client](qsizetype positionAfter) { delivered(client, positionAfter); });
        connect(client, &SocketClient::ended, this, [this, client] { clientEnded(client); });
        connect(client, &SocketClient::readyForMore, this, [this, client] {
            if (client == m_activeClient)
                handOn();
        });
        connect(client, &SocketClient::acknowledged, this, &RelayServer::handedOn);
        // The backlog goes out in the same event that makes the client active, so no record
        // can fall between the backlog and the live lines.
        m_activeClient = client;
        handOn();
        emit activeClientChanged();
    }
}

// Too many open files, say: Qt stops accepting; try again a little later.
void RelayServer::acceptFailed()
{
    if (!m_server)
        return;
    qCWarning(lcRelay).noquote() << "cannot accept a connection:" << m_server->errorString();
    m_server->pauseAccepting();
    m_acceptRetry.start(acceptRetry);
}

// Each record is handed on once, in order, whether or not it gives a line, as fast as the
// client reads.
void RelayServer::handOn()
{
    if (m_handingOn)
        return;
    m_handingOn = true;
    while (m_activeClient && m_handedOn < m_times.size() && m_activeClient->wantsMore()) {
        const TimeRecord& record = m_times.at(m_handedOn);
        const std::optional<bool> old = m_handedOn < m_resendUntil ? false : isOld(m_handedOn);
        if (!old)
            break; // cannot be told yet
        const qsizetype position = m_handedOn++;
        static const QByteArray none;
        m_activeClient->write(*old ? none : record.line, position + 1);
    }
    m_handingOn = false;
    if (std::exchange(m_sentChanged, false))
        emit sentCountChanged();
}

void RelayServer::setOldRecords(OldRecords isOld)
{
    m_isOld = std::move(isOld);
    if (m_verdicts.size() > size_t(m_sentCount))
        m_verdicts.resize(size_t(m_sentCount));
}

std::optional<bool> RelayServer::isOld(qsizetype position)
{
    if (m_verdicts.size() <= size_t(position))
        m_verdicts.resize(size_t(m_times.size()), Verdict::Unknown);
    Verdict& verdict = m_verdicts[size_t(position)];
    if (verdict == Verdict::Unknown) {
        // The judge's view of old may grow (what is known of the service's clock): a record
        // once judged new keeps its line for the next client, whatever it would say now.
        const std::optional<bool> old = m_isOld ? m_isOld(m_times.at(position).document) : false;
        if (!old)
            return std::nullopt;
        verdict = *old ? Verdict::Old : Verdict::New;
    }
    return verdict == Verdict::Old;
}

void RelayServer::resendFrom(qsizetype position)
{
    if (position < 0 || position >= m_sentCount)
        return;
    m_resendUntil = std::max(m_resendUntil, m_sentCount);
    m_sentCount = position;
    m_handedOn = position;
    // Its lines still on their way are sent again anyway; their delivery must not move the
    // count past what goes again.
    if (m_activeClient)
        m_activeClient->forgetPending();
    emit sentCountChanged();
    handOn();
}

void RelayServer::delivered(SocketClient* client, qsizetype positionAfter)
{
    if (client != m_activeClient || positionAfter <= m_sentCount)
        return;
    m_sentCount = positionAfter;
    if (m_handingOn)
        m_sentChanged = true;
    else
        emit sentCountChanged();
}

void RelayServer::clientEnded(SocketClient* client)
{
    if (client == m_activeClient) {
        dropActiveClient();
        socketClosed();
    } else {
        client->close();
    }
}

void RelayServer::dropActiveClient()
{
    SocketClient* client = m_activeClient;
    m_activeClient = nullptr;
    // A client let go for not reading may well be reset (a hung timing application restarted):
    // what the system held for it and its side never took would go down with the connection,
    // so the next client gets it; should the stuck one read after all, it has those few lines
    // twice. A client that leaves or is taken over reads what the system holds as it closes.
    if (const std::optional<qsizetype> untaken =
            client->wasStalled() ? client->firstUntaken() : std::nullopt;
        untaken && *untaken < m_sentCount) {
        m_sentCount = *untaken;
        emit sentCountChanged();
    }
    m_handedOn = m_sentCount;
    client->close();
}

} // namespace mivo::relay
