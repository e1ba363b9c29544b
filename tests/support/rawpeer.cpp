/*
 * Runs a blocking TCP client on raw system sockets, with a thin layer of aliases and helpers
 * covering what differs between Winsock and POSIX. The constructor makes the connection, and the
 * other methods work on the one descriptor it leaves in m_fd, where a negative value means there
 * is no socket. Reading comes in two kinds: some methods block in poll with a silence limit, while
 * others alternate short event loop turns with reads that never wait, so a server living in the
 * same process can make progress.
 */
#include "rawpeer.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QTest>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mivo::testsupport
{

namespace
{
constexpr int servingLimitMs = 30000;

// The few calls that differ between Winsock and the others.
#ifdef Q_OS_WIN
using Socket = SOCKET;
constexpr int sendFlags = 0;
constexpr int sendEnd = SD_SEND;
Socket socketOf(qintptr fd) { return fd < 0 ? INVALID_SOCKET : Socket(fd); }
void closeSocket(qintptr fd) { ::closesocket(socketOf(fd)); }
int waitReadable(qintptr fd, int ms)
{
    WSAPOLLFD ready{socketOf(fd), POLLRDNORM, 0};
    return ::WSAPoll(&ready, 1, ms);
}
#else
using Socket = int;
// Sending on a connection the other side has closed then returns an error; without the flag it
// would raise SIGPIPE, which by default ends the process.
constexpr int sendFlags = MSG_NOSIGNAL;
constexpr int sendEnd = SHUT_WR;
Socket socketOf(qintptr fd) { return int(fd); }
void closeSocket(qintptr fd) { ::close(int(fd)); }
int waitReadable(qintptr fd, int ms)
{
    pollfd ready{int(fd), POLLIN, 0};
    return ::poll(&ready, 1, ms);
}
#endif
} // namespace

RawPeer::RawPeer(quint16 port, int receiveBuffer)
{
#ifdef Q_OS_WIN
    WSADATA data;
    m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    const Socket made = ::socket(AF_INET, SOCK_STREAM, 0);
    if (made == INVALID_SOCKET)
        return;
#else
    const Socket made = ::socket(AF_INET, SOCK_STREAM, 0);
    if (made < 0)
        return;
#endif
    // Stored before the steps that can still fail, so that the destructor closes the socket after
    // an early return too.
    m_fd = qintptr(made);
    // Set before connecting: the window offered to the relay follows it.
    if (receiveBuffer > 0 &&
        ::setsockopt(made, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer) != 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected =
        ::connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawPeer::~RawPeer()
{
    if (m_fd >= 0)
        closeSocket(m_fd);
#ifdef Q_OS_WIN
    if (m_started)
        ::WSACleanup();
#endif
}

void RawPeer::reset()
{
    // Linger on with a time of zero makes close drop unsent data and send a reset instead of an
    // orderly end.
    const linger now{1, 0};
    ::setsockopt(socketOf(m_fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now),
                 sizeof now);
    closeSocket(m_fd);
    // Keeps the destructor from closing the descriptor a second time, and makes the read loops
    // stop at once.
    m_fd = -1;
}

void RawPeer::halfClose()
{
    ::shutdown(socketOf(m_fd), sendEnd);
}

bool RawPeer::send(const QByteArray& bytes)
{
    return ::send(socketOf(m_fd), bytes.constData(), int(bytes.size()), sendFlags) ==
           int(bytes.size());
}

qint64 RawPeer::unread() const
{
#ifdef Q_OS_WIN
    u_long count = 0;
    ::ioctlsocket(socketOf(m_fd), FIONREAD, &count);
#else
    int count = 0;
    ::ioctl(m_fd, FIONREAD, &count);
#endif
    return qint64(count);
}

QByteArray RawPeer::readToEnd(int silenceMs)
{
    QByteArray all;
    // The limit applies to each gap between arrivals, not to the whole read.
    while (m_fd >= 0) {
        if (waitReadable(m_fd, silenceMs) <= 0)
            break;
        char buffer[65536];
        const int n = int(::recv(socketOf(m_fd), buffer, sizeof buffer, 0));
        if (n <= 0)
            break;
        all.append(buffer, n);
    }
    return all;
}

bool RawPeer::readWaiting(QByteArray& into, int most)
{
    char buffer[65536];
    const int size = most > 0 ? std::min(most, int(sizeof buffer)) : int(sizeof buffer);
    // Only what has arrived: a wait of no time first, so that the read never blocks.
    for (;;) {
        const int ready = waitReadable(m_fd, 0);
        if (ready == 0)
            return true;
        if (ready < 0)
            return false;
        const int n = int(::recv(socketOf(m_fd), buffer, size, 0));
        if (n <= 0)
            return false; // ended, or reset
        into.append(buffer, n);
        // With a cap, one read per call is what sets the pace: at 100 bytes a call,
        // readToEndServing gets through at most about 3000 turns of 10 ms in its 30 s, so some
        // 300000 bytes.
        if (most > 0)
            return true;
    }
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
    // Whole chunks are appended, so asking for 1 line when "a\nb\n" has arrived returns both.
    while (m_fd >= 0 && all.count('\n') < count && clock.elapsed() < servingLimitMs) {
        QTest::qWait(10);
        if (!readWaiting(all))
            break;
    }
    return all;
}

QByteArray RawPeer::takeLines(int count, int silenceMs)
{
    QByteArray lines;
    char byte = 0;
    // Reading byte by byte leaves whatever follows the last wanted newline in the system's buffer,
    // where unread() still counts it.
    while (m_fd >= 0 && lines.count('\n') < count && waitReadable(m_fd, silenceMs) > 0 &&
           ::recv(socketOf(m_fd), &byte, 1, 0) == 1)
        lines.append(byte);
    return lines;
}

} // namespace mivo::testsupport
