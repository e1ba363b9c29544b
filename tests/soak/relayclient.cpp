/*
 * Connects to the relay on the local host, cuts the incoming bytes into lines and emits each with
 * its arrival time. Departure has two halves: leave() ends only the sending side, and closed()
 * finishes once the relay closes or the socket fails. The three flags keep that order, and ended
 * comes once, after the last line.
 */
#include "relayclient.h"

#include <QDateTime>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace mivo::soak
{

RelayClient::RelayClient(int index, quint16 port, QObject* parent) : QObject(parent), m_index(index)
{
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        // A leave() called before the connection stood could only set the flag, so the sending
        // side is shut here.
        m_connected = true;
        if (m_leaving)
            shutDownSending();
    });
    connect(&m_socket, &QTcpSocket::readyRead, this, &RelayClient::read);
    connect(&m_socket, &QTcpSocket::disconnected, this, &RelayClient::closed);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e != QAbstractSocket::RemoteHostClosedError)
            qWarning().noquote() << "soak: client" << m_index
                                 << "failed:" << m_socket.errorString();
        closed();
    });
    m_socket.connectToHost(QHostAddress::LocalHost, port);
}

void RelayClient::chat(const QByteArray& text)
{
    if (isConnected())
        m_socket.write(text);
}

void RelayClient::leave()
{
    if (m_leaving || m_ended)
        return;
    m_leaving = true;
    if (m_connected)
        shutDownSending();
}

// Qt has no half-close of its own: the end of our side goes out, the socket stays readable.
void RelayClient::shutDownSending()
{
    // The system call below knows nothing of Qt's write buffer, so chat text still waiting there
    // has to go out first.
    m_socket.flush();
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(m_socket.socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(m_socket.socketDescriptor()), SHUT_WR);
#endif
}

void RelayClient::read()
{
    m_pending += m_socket.readAll();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qsizetype start = 0;
    // Lines keep their newline. With "ab\ncd" pending, "ab\n" is emitted and "cd" stays until more
    // bytes arrive.
    for (qsizetype nl = m_pending.indexOf('\n'); nl >= 0; nl = m_pending.indexOf('\n', start)) {
        emit lineReceived(m_index, m_pending.mid(start, nl + 1 - start), now);
        start = nl + 1;
    }
    m_pending.remove(0, start);
}

void RelayClient::closed()
{
    // An error and a disconnect can both lead here for one connection; only the first counts.
    if (m_ended)
        return;
    // Takes what the socket still buffers, so that its lines are emitted before ended.
    read();
    if (!m_pending.isEmpty()) // a line cut short: the ledger finds it unreadable
        emit lineReceived(m_index, std::exchange(m_pending, {}),
                          QDateTime::currentMSecsSinceEpoch());
    m_ended = true;
    emit ended(m_index);
}

} // namespace mivo::soak
