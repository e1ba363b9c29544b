#include "socketclient.h"

#include "logging.h"

#include <QTcpSocket>
#include <utility>
#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#endif

namespace mivo::relay
{

namespace
{

/// Bytes the system still holds for sending on this connection (unsent, or sent but not
/// acknowledged by the peer's side); 0 where the system does not tell, none when it cannot
/// be asked (the connection is gone).
std::optional<qint64> heldBySystem(qintptr descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    int held = 0;
#if defined(Q_OS_LINUX)
    if (::ioctl(int(descriptor), SIOCOUTQ, &held) != 0)
        return std::nullopt;
#elif defined(Q_OS_MACOS)
    socklen_t size = sizeof held;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_NWRITE, &held, &size) != 0)
        return std::nullopt;
#endif
    return held;
}

} // namespace

SocketClient::SocketClient(QTcpSocket* connection, std::chrono::milliseconds stallTimeout,
                           QObject* parent)
    : QObject(parent), m_connection(connection),
      m_peerText(connection->peerAddress().toString() + QStringLiteral(" : ") +
                 QString::number(connection->peerPort()))
{
    m_connection->setParent(this);
    m_connection->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, systemSendBuffer);
    connect(m_connection, &QTcpSocket::readyRead, this, &SocketClient::messageHandler);
    connect(m_connection, &QTcpSocket::errorOccurred, this, &SocketClient::errorHandler);
    connect(m_connection, &QTcpSocket::disconnected, this, &SocketClient::finishedHandler);
    connect(m_connection, &QTcpSocket::bytesWritten, this, [this] { handedToSystem(true); });
    m_stall.setSingleShot(true);
    m_stall.setInterval(stallTimeout);
    m_acknowledgePoll.setSingleShot(true);
    m_acknowledgePoll.setInterval(acknowledgePoll);
    connect(&m_acknowledgePoll, &QTimer::timeout, this, &SocketClient::checkAcknowledged);
    connect(&m_stall, &QTimer::timeout, this, [this] {
        qCWarning(lcRelay).noquote() << "client" << m_peerText << "reads nothing; let go with"
                                     << m_connection->bytesToWrite() << "bytes unsent";
        m_stalled = true;
        end();
    });
}

void SocketClient::write(const QByteArray& line, qsizetype positionAfter)
{
    if (m_ended)
        return;
    if (!line.isEmpty()) {
        m_queued += line.size();
        m_connection->write(line);
    }
    m_pending.push_back({m_queued, positionAfter, !line.isEmpty()});
    // Into the system's buffer now: a client that has stopped sending but still reads would
    // otherwise lose what Qt still holds when the end of its side closes the socket.
    m_connection->flush();
    handedToSystem(false);
}

bool SocketClient::wantsMore() const
{
    return !m_ended && m_connection->bytesToWrite() < highWater;
}

// Everything queued but what Qt still holds has gone to the system.
void SocketClient::handedToSystem(bool askForMore)
{
    if (m_pending.empty())
        return;
    const qint64 inSystem = m_queued - m_connection->bytesToWrite();
    qsizetype reached = -1;
    while (!m_pending.empty() && m_pending.front().endOffset <= inSystem) {
        reached = m_pending.front().positionAfter;
        m_unacknowledged.push_back(m_pending.front());
        m_pending.pop_front();
    }
    // The peer is reading as long as the program's buffer empties; lines waiting in it with
    // nothing taken for a while mean it is not.
    if (m_connection->bytesToWrite() == 0)
        m_stall.stop();
    else if (reached >= 0 || !m_stall.isActive())
        m_stall.start();
    if (m_ended)
        return;
    if (reached >= 0) {
        emit delivered(reached);
        checkAcknowledged();
    }
    if (m_ended)
        return;
    // Whenever the program's buffer has room again, not only when a whole line went: the last
    // bytes the system takes may finish no line.
    if (askForMore && wantsMore())
        emit readyForMore();
}

// What the system no longer holds has reached the peer's side. Each entry is one record;
// records in a row are told together.
void SocketClient::checkAcknowledged()
{
    if (m_ended || m_unacknowledged.empty())
        return;
    // Unknown is not taken: nothing counts as having reached the peer on a guess.
    const std::optional<qint64> held = heldBySystem(m_connection->socketDescriptor());
    if (!held)
        return;
    const qint64 taken = m_queued - m_connection->bytesToWrite() - *held;
    qsizetype from = -1;
    qsizetype to = -1;
    bool withLines = false;
    while (!m_unacknowledged.empty() && m_unacknowledged.front().endOffset <= taken) {
        const Pending entry = m_unacknowledged.front();
        m_unacknowledged.pop_front();
        const qsizetype position = entry.positionAfter - 1;
        if (position != to || entry.withLine != withLines) {
            if (from >= 0)
                emit acknowledged(from, to, withLines);
            if (m_ended)
                return;
            from = position;
            withLines = entry.withLine;
        }
        to = position + 1;
    }
    if (from >= 0)
        emit acknowledged(from, to, withLines);
    if (!m_ended && !m_unacknowledged.empty())
        m_acknowledgePoll.start();
}

std::optional<qsizetype> SocketClient::firstUntaken()
{
    checkAcknowledged();
    std::optional<qsizetype> first;
    for (const Pending& entry : m_unacknowledged)
        first = std::min(first.value_or(entry.positionAfter - 1), entry.positionAfter - 1);
    return first;
}

void SocketClient::close()
{
    m_ended = true;
    m_stall.stop();
    m_acknowledgePoll.stop();
    if (std::exchange(m_closed, true))
        return;
    if (m_connection->error() == QAbstractSocket::UnknownSocketError)
        qCDebug(lcRelay).noquote() << "client" << m_peerText << "closed";
    else
        qCDebug(lcRelay).noquote()
            << "client" << m_peerText << "disconnected:" << m_connection->errorString();
    // Unread input would make the system reset the connection rather than end it after what
    // it still holds (lines already counted as sent): read what is there, Qt's and the system's.
    m_connection->readAll();
#ifdef Q_OS_UNIX
    if (const qintptr fd = m_connection->socketDescriptor(); fd >= 0) {
        char discard[4096];
        while (::recv(int(fd), discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
    }
#endif
    m_connection->abort();
    deleteLater();
}

void SocketClient::messageHandler()
{
    m_connection->readAll();
}

void SocketClient::errorHandler(QAbstractSocket::SocketError)
{
    // While the connection can still be asked: what its side took before it ended is taken,
    // and stays counted (a peer that read everything and left gets nothing twice).
    checkAcknowledged();
    end();
}

void SocketClient::finishedHandler()
{
    checkAcknowledged();
    end();
}

// A failed connection reports an error and then its end; only the first counts.
void SocketClient::end()
{
    if (m_ended)
        return;
    m_ended = true;
    emit ended();
}

} // namespace mivo::relay
