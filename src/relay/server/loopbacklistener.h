#pragma once

#include <QString>
#include <optional>

class QTcpServer;

namespace mivo::relay
{

/// Makes `server` listen on 127.0.0.1:`port` (0: a free port) without sharing the port with any
/// other listener. None on success, else the reason.
std::optional<QString> listenOnLoopback(QTcpServer& server, quint16 port);

} // namespace mivo::relay
