#include "server/loopbacklistener.h"

#include <QHostAddress>
#include <QTcpServer>

#ifdef Q_OS_WIN
#include <QScopeGuard>
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace mivo::relay
{

#ifdef Q_OS_WIN

// QTcpServer sets no address option on Windows, so another program binding with SO_REUSEADDR,
// or a listener on the wildcard address, could share the port. The socket is made here with
// SO_EXCLUSIVEADDRUSE and handed to the server already listening.
std::optional<QString> listenOnLoopback(QTcpServer& server, quint16 port)
{
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return QStringLiteral("The network could not be initialised");
    const auto cleanup = qScopeGuard([] { WSACleanup(); });

    const SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET)
        return qt_error_string(WSAGetLastError());

    const BOOL exclusive = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        const int error = WSAGetLastError();
        closesocket(listener);
        return qt_error_string(error);
    }
    if (!server.setSocketDescriptor(qintptr(listener))) {
        closesocket(listener);
        return server.errorString();
    }
    return std::nullopt;
}

#else

// On Linux QTcpServer sets SO_REUSEADDR, which only lets a port whose old connections linger in
// TIME_WAIT be bound again; a port that another socket listens on, on this address or on the
// wildcard address, is still refused.
std::optional<QString> listenOnLoopback(QTcpServer& server, quint16 port)
{
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), port))
        return server.errorString();
    return std::nullopt;
}

#endif

} // namespace mivo::relay
