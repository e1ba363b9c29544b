#include "server/connectionwatch.h"

#include "logging.h"

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <cerrno>
#endif

namespace mivo::relay
{

namespace
{

using Look = LineLedger::Look;

#ifdef Q_OS_LINUX

enum class PeerAnswer { Found, Gone, Unavailable };

/// The socket diagnostics channel of this process, opened at the first question; -1 when the
/// system refuses it.
int diagnostics()
{
    static const int channel =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return channel;
}

/// What the system tells of one TCP socket of this computer.
struct PeerSocket {
    PeerAnswer answer = PeerAnswer::Unavailable;
    qint64 unread = 0;  ///< bytes it holds that its owner has not read
    quint32 owner = 0;  ///< the user it belongs to
    quint32 inode = 0;  ///< 0 once no process holds it (closed, left to the system)
    quint8 state = 0;   ///< TCP_ESTABLISHED, TCP_FIN_WAIT2, ...
};

/// Asks the system for the TCP socket at `address`:`port` connected to `remoteAddress`:
/// `remotePort` (network order).
PeerSocket socketAt(quint32 address, quint16 port, quint32 remoteAddress, quint16 remotePort)
{
    PeerSocket found;
    const int channel = diagnostics();
    if (channel < 0)
        return found;
    static quint32 sequence = 0;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = port;
    message.request.id.idiag_dport = remotePort;
    message.request.id.idiag_src[0] = address;
    message.request.id.idiag_dst[0] = remoteAddress;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(channel, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != ssize_t(sizeof message))
        return found;
    // The answer is there when sendto() returns; an older one left behind is skipped.
    alignas(nlmsghdr) char buffer[4096];
    for (;;) {
        ssize_t size = ::recv(channel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size <= 0)
            return found;
        for (auto* part = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(part, size);
             part = NLMSG_NEXT(part, size)) {
            if (part->nlmsg_seq != sequence)
                continue;
            if (part->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(part));
                if (error->error == -ENOENT)
                    found.answer = PeerAnswer::Gone;
                return found;
            }
            if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                return found;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
            // A socket in TIME_WAIT or closed has let go of whatever it held. A listening one
            // answers in the place of a connection that is no more (the lookup falls back to
            // a listener on the port).
            if (socket->idiag_state == TCP_TIME_WAIT || socket->idiag_state == TCP_CLOSE ||
                socket->idiag_state == TCP_LISTEN || socket->id.idiag_dport != remotePort) {
                found.answer = PeerAnswer::Gone;
                return found;
            }
            found.answer = PeerAnswer::Found;
            found.unread = socket->idiag_rqueue;
            found.owner = socket->idiag_uid;
            found.inode = socket->idiag_inode;
            found.state = socket->idiag_state;
            return found;
        }
    }
}

#endif

} // namespace

ConnectionWatch::ConnectionWatch(qintptr descriptor)
{
#ifdef Q_OS_UNIX
    if (descriptor >= 0)
        m_descriptor = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
    if (m_descriptor < 0) {
        qCWarning(lcRelay) << "cannot keep a descriptor of a relay connection:"
                           << qt_error_string(errno);
        m_failed = true;
        return;
    }
    m_sight = Sight::ReachedPeerSide;
#ifdef Q_OS_LINUX
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(int(m_descriptor), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(int(m_descriptor), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        m_goneAtStart = true;
        return;
    }
    m_localAddress = local.sin_addr.s_addr;
    m_localPort = local.sin_port;
    m_peerAddress = peer.sin_addr.s_addr;
    m_peerPort = peer.sin_port;
    // Our own end surely exists: if the system cannot find it, it cannot answer for the peer's
    // either (its TCP diagnostics are missing), and "not found" would mean nothing.
    if (socketAt(m_localAddress, m_localPort, m_peerAddress, m_peerPort).answer !=
        PeerAnswer::Found) {
        qCInfo(lcRelay) << "the system does not tell what a relay client has read; what"
                           " reached its side counts as read";
        return;
    }
    const PeerSocket peerSocket = socketAt(m_peerAddress, m_peerPort, m_localAddress, m_localPort);
    switch (peerSocket.answer) {
    case PeerAnswer::Found:
        m_sight = Sight::Read;
        m_peerOwner = peerSocket.owner;
        break;
    case PeerAnswer::Gone:
        // A peer on this system that is already gone (a probe that closed at once).
        m_sight = Sight::Read;
        m_goneAtStart = true;
        break;
    case PeerAnswer::Unavailable:
        qCInfo(lcRelay) << "the system does not tell what a relay client has read; what"
                           " reached its side counts as read";
        break;
    }
#endif
#else
    Q_UNUSED(descriptor);
#endif
}

ConnectionWatch::~ConnectionWatch()
{
    close(false);
}

Look ConnectionWatch::look(qint64 written) const
{
    Look look;
    look.written = written;
    if (m_goneAtStart) {
        look.kind = Look::Kind::Gone;
        return look;
    }
#ifdef Q_OS_UNIX
    if (m_descriptor < 0)
        return look; // Qt's count of what it handed to the system is all there is
    int held = 0;
    // Our side first: bytes move from it to the peer's side, never back, so figures taken in
    // this order never add up to more read than was.
#if defined(Q_OS_LINUX)
    if (::ioctl(int(m_descriptor), SIOCOUTQ, &held) != 0)
        return Look{Look::Kind::Gone};
#elif defined(Q_OS_MACOS)
    socklen_t size = sizeof held;
    if (::getsockopt(int(m_descriptor), SOL_SOCKET, SO_NWRITE, &held, &size) != 0)
        return Look{Look::Kind::Gone};
#endif
    look.inSystem = held;
#ifdef Q_OS_LINUX
    // A connection reset by the peer is closed; the system then holds nothing for it.
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    if (::getsockopt(int(m_descriptor), IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0 ||
        info.tcpi_state == TCP_CLOSE)
        return Look{Look::Kind::Gone};
    if (m_sight == Sight::Read) {
        const PeerSocket peer = socketAt(m_peerAddress, m_peerPort, m_localAddress, m_localPort);
        switch (peer.answer) {
        case PeerAnswer::Found:
            look.unreadByPeer = peer.unread;
            break;
        case PeerAnswer::Gone:
            return Look{Look::Kind::Gone};
        case PeerAnswer::Unavailable:
            return Look{Look::Kind::Unknown};
        }
    }
#endif
#endif
    return look;
}

bool ConnectionWatch::peerOfAnotherUser() const
{
#ifdef Q_OS_UNIX
    return m_peerOwner && *m_peerOwner != ::geteuid();
#else
    return false;
#endif
}

bool ConnectionWatch::peerOnlyStoppedSending() const
{
#ifdef Q_OS_LINUX
    if (m_descriptor < 0 || m_sight != Sight::Read)
        return false;
    const PeerSocket peer = socketAt(m_peerAddress, m_peerPort, m_localAddress, m_localPort);
    // A peer that closed its socket leaves it to the system (no inode) in the same states.
    return peer.answer == PeerAnswer::Found && peer.inode != 0 &&
           (peer.state == TCP_FIN_WAIT1 || peer.state == TCP_FIN_WAIT2);
#else
    return false;
#endif
}

bool ConnectionWatch::peerLeft() const
{
    if (m_goneAtStart)
        return true;
#ifdef Q_OS_UNIX
    if (m_descriptor < 0)
        return false;
#ifdef Q_OS_LINUX
    if (m_sight == Sight::Read) {
        const PeerSocket peer = socketAt(m_peerAddress, m_peerPort, m_localAddress, m_localPort);
        if (peer.answer != PeerAnswer::Unavailable)
            return peer.answer == PeerAnswer::Gone || peer.inode == 0;
    }
#endif
    char next = 0;
    const ssize_t peeked = ::recv(int(m_descriptor), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#else
    return false;
#endif
}

qint64 ConnectionWatch::send(const char* data, qint64 size)
{
#ifdef Q_OS_UNIX
    if (m_descriptor < 0)
        return -1;
    const ssize_t sent = ::send(int(m_descriptor), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return sent;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
#else
    Q_UNUSED(data);
    Q_UNUSED(size);
    return -1;
#endif
}

void ConnectionWatch::close(bool dropUnsent)
{
#ifdef Q_OS_UNIX
    if (m_descriptor < 0)
        return;
    if (dropUnsent) {
        const linger now{1, 0};
        ::setsockopt(int(m_descriptor), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        char discard[4096];
        while (::recv(int(m_descriptor), discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(int(m_descriptor));
    m_descriptor = -1;
#endif
}

} // namespace mivo::relay
