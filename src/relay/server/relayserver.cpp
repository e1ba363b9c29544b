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
    m_book.appended(m_times.size());
    connect(&m_times, &SessionTimes::appended, this, [this] {
        m_book.appended(m_times.size());
        queueLines();
    });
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

// Only what the clients read still counts: they are no longer the book's to settle or recall.
void RelayServer::closeAll()
{
    stop();
    m_book.closeAll();
    m_clients.clear();
    for (SocketClient* client : findChildren<SocketClient*>(Qt::FindDirectChildrenOnly)) {
        disconnect(client, &SocketClient::settled, this, nullptr);
        disconnect(client, &SocketClient::recalled, this, nullptr);
        client->closeNow();
    }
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
    const PositionBook::Answer answer = m_book.stop();
    if (answer.departs) {
        departAsTold(answer, m_departureWait);
        socketClosed();
    }
    // Connections still being looked at never were clients (departing ones go on as they were).
    for (SocketClient* client : findChildren<SocketClient*>(Qt::FindDirectChildrenOnly))
        if (!client->isAdmitted())
            client->depart(std::chrono::milliseconds(0));
    m_acceptRetry.stop();
    m_server->close();
    m_server->deleteLater(); // stop() may run inside one of the server's own signals
    m_server = nullptr;
    emit listeningChanged();
}

void RelayServer::skipBacklog()
{
    const PositionBook::Answer answer = m_book.skipBacklog();
    if (!answer.passed)
        return;
    emit sentCountChanged();
    emit had(answer.passed->from, answer.passed->to, false);
}

SocketClient* RelayServer::activeClient() const
{
    const std::optional<ClientId> id = m_book.activeClient();
    return id ? m_clients.value(*id) : nullptr;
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
    if (SocketClient* before = activeClient())
        qCWarning(lcRelay).noquote()
            << client->peerText() << "takes over from" << before->peerText();
    else
        qCDebug(lcRelay).noquote() << "client" << client->peerText() << "connected";
    m_notReadingPeer.clear();
    const ClientId id = m_nextId++;
    connect(client, &SocketClient::had, this, &RelayServer::clientHad);
    connect(client, &SocketClient::readyForMore, this, [this, id] {
        if (m_book.activeClient() == id)
            queueLines();
    });
    connect(client, &SocketClient::ended, this, [this, id] {
        if (m_book.activeClient() != id)
            return;
        departAsTold(m_book.depart(id), m_departureWait);
        socketClosed();
    });
    connect(client, &SocketClient::notReading, this, [this, client, id] {
        if (m_book.activeClient() != id)
            return;
        m_notReadingPeer = client->peerText();
        departAsTold(m_book.depart(id), std::chrono::milliseconds(0));
        socketClosed();
    });
    connect(client, &SocketClient::settled, this, [this, id] { clientSettled(id); });
    connect(client, &SocketClient::recalled, this,
            [this, id](qsizetype from) { recall(id, from); });
    // Gone without settling (it never should be): nothing more is read from it, and the next
    // client must not wait for it.
    connect(client, &QObject::destroyed, this, [this, id] {
        if (!m_clients.contains(id))
            return;
        qCWarning(lcRelay) << "a relay client went without settling";
        if (m_book.activeClient() == id) {
            m_book.depart(id);
            socketClosed();
        }
        clientSettled(id);
    });
    m_clients.insert(id, client);
    // The one it takes over from may settle at once; this one is the book's active client by
    // then, and gets its lines only after that.
    departAsTold(m_book.admit(id), m_departureWait);
    queueLines();
    emit activeClientChanged();
}

void RelayServer::departAsTold(const PositionBook::Answer& answer, std::chrono::milliseconds wait)
{
    if (!answer.departs)
        return;
    if (SocketClient* client = m_clients.value(*answer.departs))
        client->depart(wait);
    else
        clientSettled(*answer.departs);
}

void RelayServer::clientSettled(ClientId id)
{
    if (m_book.settled(id).refused)
        return;
    m_clients.remove(id);
    queueLines();
}

// A client that turned out a web client had nothing: what it read goes again, from the first
// record it read, and the journal is told they are no longer had.
void RelayServer::recall(ClientId id, qsizetype from)
{
    const bool wasActive = m_book.activeClient() == id;
    const PositionBook::Answer answer = m_book.recall(id, from);
    if (answer.refused)
        return;
    m_clients.remove(id);
    if (wasActive)
        socketClosed();
    if (answer.recalled) {
        emit recalled(answer.recalled->from, answer.recalled->to);
        emit sentCountChanged();
    }
    queueLines();
}

// Each record is queued once, in order, whether or not it gives a line, as fast as the client
// reads; none while a departing client may still read.
void RelayServer::queueLines()
{
    if (m_queueing || m_book.state() != PositionBook::State::Serving)
        return;
    m_queueing = true;
    while (const std::optional<PositionBook::Next> next = m_book.next()) {
        SocketClient* client = m_clients.value(next->client);
        if (!client || !client->wantsMore())
            break;
        const TimeRecord& record = m_times.at(next->position);
        if (next->line == PositionBook::Line::Unjudged) {
            const std::optional<bool> old = m_isOld ? m_isOld(record.document) : false;
            if (!old)
                break; // cannot be told yet
            m_book.judged(next->position, *old);
            continue;
        }
        static const QByteArray none;
        const QByteArray line = next->line == PositionBook::Line::Without ? none : record.line();
        if (!client->takes(line.size()))
            break;
        m_book.queued(next->client, next->position);
        client->queue(line, next->position);
    }
    if (SocketClient* client = activeClient())
        client->write();
    m_queueing = false;
    if (std::exchange(m_sentChanged, false))
        emit sentCountChanged();
}

void RelayServer::setOldRecords(OldRecords isOld)
{
    m_isOld = std::move(isOld);
    m_book.judgeAnew();
}

bool RelayServer::resendFrom(qsizetype position)
{
    const qsizetype had = m_book.sentCount();
    if (!m_book.resendFrom(position))
        return false;
    // Lines on their way go again anyway: their reading must not move the count past what goes
    // again.
    for (const QPointer<SocketClient>& client : std::as_const(m_clients))
        if (client)
            client->forgetUnread();
    emit resent(position, had);
    emit sentCountChanged();
    queueLines();
    return true;
}

void RelayServer::clientHad(qsizetype from, qsizetype to, bool withLines)
{
    emit had(from, to, withLines);
    if (!m_book.had(from, to).sentChanged)
        return;
    if (m_queueing)
        m_sentChanged = true;
    else
        emit sentCountChanged();
}

} // namespace mivo::relay
