#include "server/relayserver.h"

#include "logging.h"
#include "server/loopbacklistener.h"

#include <QSignalBlocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <utility>

namespace mivo::relay
{

RelayServer::RelayServer(SessionTimes& times, QObject* parent) : QObject(parent), m_times(times)
{
    connect(&m_times, &SessionTimes::appended, this, &RelayServer::queueLines);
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
    closeAll();
}

void RelayServer::closeAll()
{
    stop();
    m_activeClient = nullptr;
    m_departing.clear();
    for (SocketClient* client : findChildren<SocketClient*>(Qt::FindDirectChildrenOnly))
        client->closeNow();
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
    m_notReadingPeer.clear();
    if (m_activeClient) {
        departActive(m_departureWait);
        socketClosed();
    }
    // Connections still being looked at never were clients.
    for (SocketClient* client : findChildren<SocketClient*>(Qt::FindDirectChildrenOnly))
        if (!client->isAdmitted() && !m_departing.contains(client))
            client->depart(std::chrono::milliseconds(0));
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
    m_queuedUpTo = std::max(m_queuedUpTo, m_sentCount);
    if (m_verdicts.size() < size_t(m_sentCount))
        m_verdicts.resize(size_t(m_sentCount), Verdict::Unknown);
    std::fill(m_verdicts.begin() + from, m_verdicts.begin() + m_sentCount, Verdict::Old);
    emit sentCountChanged();
    emit had(from, m_sentCount, false);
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
        auto* client = new SocketClient(connection, m_timing, this);
        qCDebug(lcRelay).noquote() << "connection from" << client->peerText();
        connect(client, &SocketClient::admitted, this, [this, client] { takeOver(client); });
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

void RelayServer::takeOver(SocketClient* client)
{
    if (!m_server) {
        client->depart(std::chrono::milliseconds(0));
        return;
    }
    // The newer connection takes over: the timing application behind the older one sees the
    // end and can come back.
    if (m_activeClient) {
        qCWarning(lcRelay).noquote() << client->peerText() << "takes over from"
                                     << m_activeClient->peerText();
        departActive(m_departureWait);
    } else {
        qCDebug(lcRelay).noquote() << "client" << client->peerText() << "connected";
    }
    m_notReadingPeer.clear();
    connect(client, &SocketClient::had, this, &RelayServer::clientHad);
    connect(client, &SocketClient::readyForMore, this, [this, client] {
        if (client == m_activeClient)
            queueLines();
    });
    connect(client, &SocketClient::ended, this, [this, client] {
        if (client != m_activeClient)
            return;
        departActive(m_departureWait);
        socketClosed();
    });
    connect(client, &SocketClient::notReading, this, [this, client] {
        if (client != m_activeClient)
            return;
        m_notReadingPeer = client->peerText();
        departActive(std::chrono::milliseconds(0));
        socketClosed();
    });
    connect(client, &SocketClient::settled, this, [this, client] { clientSettled(client); });
    connect(client, &SocketClient::recalled, this,
            [this, client](qsizetype from) { recall(client, from); });
    m_activeClient = client;
    queueLines();
    emit activeClientChanged();
}

void RelayServer::departActive(std::chrono::milliseconds wait)
{
    SocketClient* client = m_activeClient;
    m_activeClient = nullptr;
    m_departing.append(client);
    client->depart(wait);
}

// Once no client on its way out may still read, the next one goes on from the first record not
// had.
void RelayServer::clientSettled(SocketClient* client)
{
    m_departing.removeAll(client);
    m_departing.removeAll(nullptr);
    if (!m_departing.isEmpty())
        return;
    m_queuedUpTo = m_sentCount;
    queueLines();
}

// A client that turned out a web client had nothing: what it read goes again, from the first
// record it read, and the journal is told they are no longer had.
void RelayServer::recall(SocketClient* client, qsizetype from)
{
    if (client == m_activeClient) {
        m_activeClient = nullptr;
        socketClosed();
    }
    m_departing.removeAll(client);
    m_departing.removeAll(nullptr);
    if (from >= 0 && from < m_sentCount) {
        emit recalled(from, m_sentCount);
        m_sentCount = from;
        emit sentCountChanged();
    }
    if (m_departing.isEmpty()) {
        m_queuedUpTo = m_sentCount;
        queueLines();
    }
}

// Each record is queued once, in order, whether or not it gives a line, as fast as the client
// reads.
void RelayServer::queueLines()
{
    if (m_queueing || !m_departing.isEmpty())
        return;
    m_queueing = true;
    while (m_activeClient && m_queuedUpTo < m_times.size() && m_activeClient->wantsMore()) {
        const TimeRecord& record = m_times.at(m_queuedUpTo);
        const std::optional<bool> old =
            m_queuedUpTo < m_resendUntil ? false : isOld(m_queuedUpTo);
        if (!old)
            break; // cannot be told yet
        const qsizetype position = m_queuedUpTo++;
        static const QByteArray none;
        m_activeClient->queue(*old ? none : record.line(), position);
    }
    if (m_activeClient)
        m_activeClient->write();
    m_queueing = false;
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
        // The judge's view of old may change: a record once judged new keeps its line for the
        // next client, whatever it would say now.
        const std::optional<bool> old = m_isOld ? m_isOld(m_times.at(position).document) : false;
        if (!old)
            return std::nullopt;
        verdict = *old ? Verdict::Old : Verdict::New;
    }
    return verdict == Verdict::Old;
}

bool RelayServer::resendFrom(qsizetype position)
{
    if (position < 0 || position >= m_sentCount)
        return false;
    m_resendUntil = std::max({m_resendUntil, m_sentCount, m_queuedUpTo});
    m_sentCount = position;
    m_queuedUpTo = position;
    // Lines on their way go again anyway: their reading must not move the count past what goes
    // again.
    if (m_activeClient)
        m_activeClient->forgetUnread();
    for (const QPointer<SocketClient>& client : std::as_const(m_departing))
        if (client)
            client->forgetUnread();
    emit sentCountChanged();
    queueLines();
    return true;
}

void RelayServer::clientHad(qsizetype from, qsizetype to, bool withLines)
{
    emit had(from, to, withLines);
    if (to <= m_sentCount)
        return;
    m_sentCount = to;
    if (m_queueing)
        m_sentChanged = true;
    else
        emit sentCountChanged();
}

} // namespace mivo::relay
