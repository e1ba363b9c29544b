#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

namespace mivo::soak
{

/// A timing application on the relay's port that reads every line it is sent. It leaves the
/// way a careful client does: it stops sending, the relay sees the end and closes, and the
/// client reads on until then, so that nothing written to it is left unread.
class RelayClient : public QObject
{
    Q_OBJECT
public:
    /// Connects at once; `index` numbers the clients in the order they connected.
    RelayClient(int index, quint16 port, QObject* parent = nullptr);

    int index() const { return m_index; }
    bool isConnected() const { return m_connected && !m_leaving && !m_ended; }
    bool isLeaving() const { return m_leaving && !m_ended; }
    bool hasEnded() const { return m_ended; }
    /// Says something to the relay, which must read it and answer nothing.
    void chat(const QByteArray& text);
    /// Stops sending and reads until the relay closes the connection.
    void leave();

signals:
    void lineReceived(int client, const QByteArray& line, qint64 at);
    /// The relay closed the connection; everything it sent has been read.
    void ended(int client);

private:
    void shutDownSending();
    void read();
    void closed();

    int m_index;
    QTcpSocket m_socket;
    QByteArray m_pending;
    bool m_connected = false;
    bool m_leaving = false;
    bool m_ended = false;
};

} // namespace mivo::soak
