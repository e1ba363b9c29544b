#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

namespace mivo::testsupport
{

/// A timing application for tests: connects to the relay on 127.0.0.1 and keeps every byte it
/// receives.
struct RelayClient {
    QTcpSocket socket;
    QByteArray received;

    explicit RelayClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool connected() { return socket.waitForConnected(10000); }
    /// The relay's status while this client is the one connected.
    QString connectedTitle() const
    {
        return QStringLiteral("127.0.0.1 : %1 is connected").arg(socket.localPort());
    }
};

} // namespace mivo::testsupport
