#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

namespace mivo::testsupport
{

/// A timing application for tests, on a Qt socket: connects to the relay and keeps every byte
/// it receives while the event loop runs.
struct RelayClient {
    QTcpSocket socket;
    QByteArray received;

    /// Starts connecting to `port` on `address` (127.0.0.1 unless told otherwise).
    explicit RelayClient(quint16 port, const QHostAddress& address = QHostAddress::LocalHost)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
        socket.connectToHost(address, port);
    }
    /// Waits for the connection; false when it was refused or did not come.
    bool connected() { return socket.waitForConnected(10000); }
    bool isClosed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    /// This client as the relay names its peer: "127.0.0.1 : <its port>".
    QString peerText() const { return QStringLiteral("127.0.0.1 : %1").arg(socket.localPort()); }
};

} // namespace mivo::testsupport
