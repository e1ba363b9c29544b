#include "rawpeer.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mivo::testsupport
{

namespace
{
constexpr int servingLimitMs = 30000;
}

RawPeer::RawPeer(quint16 port, int receiveBuffer)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0)
        return;
    // Set before connecting: the window offered to the relay follows it.
    if (receiveBuffer > 0 &&
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawPeer::~RawPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void RawPeer::reset()
{
    const linger now{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(m_fd);
    m_fd = -1;
}

void RawPeer::halfClose()
{
    ::shutdown(m_fd, SHUT_WR);
}

bool RawPeer::send(const QByteArray& bytes)
{
    return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
           ssize_t(bytes.size());
}

qint64 RawPeer::unread() const
{
    int count = 0;
    ::ioctl(m_fd, FIONREAD, &count);
    return count;
}

QByteArray RawPeer::readToEnd(int silenceMs)
{
    QByteArray all;
    while (m_fd >= 0) {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, silenceMs) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, n);
    }
    return all;
}

bool RawPeer::readWaiting(QByteArray& into, int most)
{
    char buffer[65536];
    const size_t size = most > 0 ? std::min(size_t(most), sizeof buffer) : sizeof buffer;
    ssize_t n;
    while ((n = ::recv(m_fd, buffer, size, MSG_DONTWAIT)) > 0) {
        into.append(buffer, n);
        if (most > 0)
            return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

QByteArray RawPeer::readToEndServing(int pace, QByteArray* into)
{
    QByteArray local;
    QByteArray& all = into ? *into : local;
    QElapsedTimer clock;
    clock.start();
    while (m_fd >= 0 && clock.elapsed() < servingLimitMs) {
        QTest::qWait(10);
        if (!readWaiting(all, pace))
            break;
    }
    return all;
}

QByteArray RawPeer::readLines(int count)
{
    QByteArray all;
    QElapsedTimer clock;
    clock.start();
    while (m_fd >= 0 && all.count('\n') < count && clock.elapsed() < servingLimitMs) {
        QTest::qWait(10);
        if (!readWaiting(all))
            break;
    }
    return all;
}

} // namespace mivo::testsupport
