// ConnectionWatch on Windows. The connection is kept through a socket of our own for it
// (WSADuplicateSocket); what the application has read is told by the connection's TCP
// statistics (SIO_TCP_INFO, Windows 10 1703 and later): bytes the application's side
// acknowledged, and how far its advertised window has shrunk below the widest it showed. Who
// holds the application's side comes from the system's TCP table (GetExtendedTcpTable with the
// owning process), and that process's user from its token.

// SIO_TCP_INFO is declared for Windows 10 1703 (RS2) and later; where it is not there the
// call fails and the watch falls back.
#define _WIN32_WINNT 0x0A00
#define NTDDI_VERSION 0x0A000003

#include "server/connectionwatch.h"

#include "logging.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace mivo::relay
{

namespace
{

using Look = LineLedger::Look;

SOCKET socketOf(qintptr descriptor)
{
    return descriptor < 0 ? INVALID_SOCKET : SOCKET(descriptor);
}

/// What the system's TCP table says of one socket: its row, none (not there), or nothing at all
/// (the table could not be had).
struct TcpRow {
    bool asked = false;
    std::optional<MIB_TCPROW_OWNER_PID> row;
};

/// The row of the system's TCP table for the socket at `address`:`port` connected to
/// `remoteAddress`:`remotePort` (network order).
TcpRow tcpRow(quint32 address, quint16 port, quint32 remoteAddress, quint16 remotePort)
{
    ULONG size = 0;
    std::vector<char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        size += attempt == 0 ? 0 : 64 * sizeof(MIB_TCPROW_OWNER_PID);
        buffer.resize(size);
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                     AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (result != NO_ERROR)
        return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == address && quint16(row.dwLocalPort) == port &&
            row.dwRemoteAddr == remoteAddress && quint16(row.dwRemotePort) == remotePort)
            return {true, row};
    }
    return {true, std::nullopt};
}

/// The user (SID) a process runs as, as text; empty when the system does not say.
QString userOfProcess(DWORD processId)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        return {};
    QString user;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<char> info(size);
        LPWSTR text = nullptr;
        if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
            user = QString::fromWCharArray(text);
            LocalFree(text);
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return user;
}

/// The connection's TCP statistics; none where the system does not give them.
std::optional<TCP_INFO_v0> tcpInfo(SOCKET socket)
{
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0 ||
        returned < sizeof info)
        return std::nullopt;
    return info;
}

} // namespace

ConnectionWatch::ConnectionWatch(qintptr descriptor)
{
    // A socket of our own for the same connection, so that it outlives Qt's.
    WSAPROTOCOL_INFOW protocol{};
    SOCKET own = INVALID_SOCKET;
    if (descriptor >= 0 &&
        WSADuplicateSocketW(socketOf(descriptor), GetCurrentProcessId(), &protocol) == 0)
        own = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &protocol, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (own == INVALID_SOCKET) {
        qCWarning(lcRelay) << "cannot keep a socket of a relay connection:"
                           << qt_error_string(WSAGetLastError());
        m_failed = true;
        return;
    }
    m_descriptor = qintptr(own);
    sockaddr_in local{};
    sockaddr_in peer{};
    int localSize = sizeof local;
    int peerSize = sizeof peer;
    if (getsockname(own, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(own, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        m_goneAtStart = true;
        return;
    }
    m_localAddress = local.sin_addr.s_addr;
    m_localPort = local.sin_port;
    m_peerAddress = peer.sin_addr.s_addr;
    m_peerPort = peer.sin_port;
    if (tcpInfo(own))
        m_sight = Sight::Read;
    else
        qCInfo(lcRelay) << "the system does not tell what a relay client has read; what"
                           " reached the system counts as read";
    // Our own end surely is in the table: if it is not, the table tells nothing of the peer's.
    const std::optional<MIB_TCPROW_OWNER_PID> ownRow =
        tcpRow(m_localAddress, m_localPort, m_peerAddress, m_peerPort).row;
    if (!ownRow)
        return;
    // Whether the table names each socket's process (Windows does; Wine does not): only then
    // does a socket without one, or its process's user, tell anything.
    m_ownersKnown = ownRow->dwOwningPid == GetCurrentProcessId();
    const TcpRow peerAnswer = tcpRow(m_peerAddress, m_peerPort, m_localAddress, m_localPort);
    if (!peerAnswer.asked)
        return; // nothing is told this time
    const std::optional<MIB_TCPROW_OWNER_PID>& peerRow = peerAnswer.row;
    if (!peerRow || peerRow->dwState == MIB_TCP_STATE_CLOSED ||
        peerRow->dwState == MIB_TCP_STATE_TIME_WAIT) {
        // A peer on this computer that is already gone (a probe that closed at once).
        m_goneAtStart = true;
        return;
    }
    if (!m_ownersKnown)
        return;
    const QString peerUser = userOfProcess(peerRow->dwOwningPid);
    static const QString ourUser = userOfProcess(GetCurrentProcessId());
    if (!peerUser.isEmpty())
        m_peerOwner = peerUser;
    else if (peerRow->dwOwningPid != 0 && !ourUser.isEmpty())
        // A process that will not even let us ask who runs it is not this operator's.
        m_peerOwner = QStringLiteral("process %1").arg(peerRow->dwOwningPid);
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
    const SOCKET own = socketOf(m_descriptor);
    if (own == INVALID_SOCKET || m_sight != Sight::Read)
        return look; // Qt's count of what it handed to the system is all there is
    const std::optional<TCP_INFO_v0> info = tcpInfo(own);
    if (!info)
        return Look{Look::Kind::Unknown};
    if (info->State == TCPSTATE_CLOSED || info->State == TCPSTATE_TIME_WAIT)
        return Look{Look::Kind::Gone};
    // Acknowledged: what reached the application's side. What the system still holds on ours
    // is the rest of what it was handed.
    const qint64 acknowledged = qint64(info->BytesOut) - qint64(info->BytesInFlight);
    look.inSystem = std::max<qint64>(0, written - acknowledged);
    // The application's side advertises the room left in what it has not read: the narrower
    // its window than the widest it showed, the more it holds unread. A window that grew since
    // (the system widened the buffer) makes this count less than there is, never more than
    // reached that side.
    m_widestWindow = std::max<qint64>(m_widestWindow, qint64(info->SndWnd));
    look.unreadByPeer =
        std::min(std::max<qint64>(0, m_widestWindow - qint64(info->SndWnd)),
                 std::max<qint64>(0, written - look.inSystem));
    return look;
}

bool ConnectionWatch::peerOfAnotherUser() const
{
    static const QString ourUser = userOfProcess(GetCurrentProcessId());
    return m_peerOwner && *m_peerOwner != ourUser;
}

bool ConnectionWatch::peerOnlyStoppedSending() const
{
    if (m_descriptor < 0)
        return false;
    const std::optional<MIB_TCPROW_OWNER_PID> peer =
        tcpRow(m_peerAddress, m_peerPort, m_localAddress, m_localPort).row;
    // A peer that closed its socket leaves it to the system, with no process, in the same states.
    return m_ownersKnown && peer && peer->dwOwningPid != 0 &&
           (peer->dwState == MIB_TCP_STATE_FIN_WAIT1 || peer->dwState == MIB_TCP_STATE_FIN_WAIT2);
}

bool ConnectionWatch::peerLeft() const
{
    if (m_goneAtStart)
        return true;
    const std::optional<MIB_TCPROW_OWNER_PID> own =
        m_descriptor < 0 ? std::nullopt
                         : tcpRow(m_localAddress, m_localPort, m_peerAddress, m_peerPort).row;
    if (!own)
        return false; // the table tells nothing of the peer's side
    // Where the table names no processes, nothing tells an end from a peer that only stopped
    // sending: an end that reached our side is an end.
    if (!m_ownersKnown && own->dwState == MIB_TCP_STATE_CLOSE_WAIT)
        return true;
    const TcpRow answer = tcpRow(m_peerAddress, m_peerPort, m_localAddress, m_localPort);
    if (!answer.asked)
        return false; // not told: never taken for gone
    const std::optional<MIB_TCPROW_OWNER_PID>& peer = answer.row;
    // A side that was closed is left to the system, with no process.
    return !peer || (m_ownersKnown && peer->dwOwningPid == 0) ||
           peer->dwState == MIB_TCP_STATE_CLOSED ||
           peer->dwState == MIB_TCP_STATE_TIME_WAIT;
}

qint64 ConnectionWatch::send(const char* data, qint64 size)
{
    const SOCKET own = socketOf(m_descriptor);
    if (own == INVALID_SOCKET)
        return -1;
    // Only once Qt's socket is gone, so that its event selection is not touched.
    u_long nonBlocking = 1;
    ioctlsocket(own, FIONBIO, &nonBlocking);
    const int sent = ::send(own, data, int(std::min<qint64>(size, 1 << 30)), 0);
    if (sent >= 0)
        return sent;
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? 0 : -1;
}

void ConnectionWatch::close(bool dropUnsent)
{
    const SOCKET own = socketOf(m_descriptor);
    if (own == INVALID_SOCKET)
        return;
    if (dropUnsent) {
        const linger now{1, 0};
        setsockopt(own, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
    } else {
        // Unread input is taken first, so that the system ends the connection after what it
        // still holds rather than resetting it. Only what is there now: never waits.
        char discard[4096];
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(own, &readable);
            timeval now{0, 0};
            if (select(0, &readable, nullptr, nullptr, &now) != 1 ||
                recv(own, discard, sizeof discard, 0) <= 0)
                break;
        }
    }
    closesocket(own);
    m_descriptor = -1;
}

} // namespace mivo::relay
