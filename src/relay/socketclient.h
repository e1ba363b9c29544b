#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <optional>

class QTcpSocket;

namespace mivo::relay
{

/// One accepted connection of the relay server. It only sends: what the peer writes is read and
/// dropped. It knows which records' lines have reached the system (the program's own buffer
/// is left behind) and says so, and later which have reached the peer's side (the system no
/// longer holds them for sending: a reset of the connection, say after this program died,
/// cannot take them back any more). It takes lines while it holds less than `highWater` unsent and
/// asks for more as the peer reads; a peer that reads nothing while lines wait for it for
/// `stallTimeout` is let go. Its end is reported to the server once.
class SocketClient : public QObject
{
    Q_OBJECT
public:
    /// Bytes held for the peer in the program beyond which it takes no more lines for now.
    static constexpr qint64 highWater = 256 * 1024;
    /// The system's send buffer asked for the connection (the system may double it). What it
    /// holds for a peer that stopped reading is at stake when that peer is let go; kept small,
    /// that is a few hundred lines at most, where the loopback's own would grow to megabytes.
    static constexpr int systemSendBuffer = 16 * 1024;
    static constexpr std::chrono::milliseconds defaultStallTimeout{30000};

    explicit SocketClient(QTcpSocket* connection,
                          std::chrono::milliseconds stallTimeout = defaultStallTimeout,
                          QObject* parent = nullptr);

    /// The peer as "<address> : <port>", taken when the connection was accepted.
    QString peerText() const { return m_peerText; }
    /// Queues the line of the record before session position `positionAfter` (an empty line
    /// for a record that gives none).
    void write(const QByteArray& line, qsizetype positionAfter);
    /// Closes the connection at once and deletes this object later: what the system holds
    /// still goes out, what the program holds for the peer is dropped (and was never counted as
    /// delivered). Nothing is reported any more.
    void close();
    bool hasEnded() const { return m_ended; }
    /// It was let go for reading nothing while lines waited for it.
    bool wasStalled() const { return m_stalled; }
    /// The lines queued so far still go out, but are no longer reported as delivered.
    void forgetPending() { m_pending.clear(); }
    /// Looks once more at what the peer's side has taken (before close()), then: the first
    /// session position whose line it has not taken, or none when it took all.
    std::optional<qsizetype> firstUntaken();
    /// While the peer's side has not taken everything in the system, this often it is looked at.
    static constexpr std::chrono::milliseconds acknowledgePoll{20};
    /// Whether it takes another line now.
    bool wantsMore() const;

    /// The connection failed, or the peer ended it.
    void errorHandler(QAbstractSocket::SocketError error);
    void finishedHandler();

signals:
    /// The lines of the records before `positionAfter` have reached the system.
    void delivered(qsizetype positionAfter);
    /// The connection has ended (error, end, or not reading); once.
    void ended();
    /// The peer has read enough for more lines to be taken.
    void readyForMore();
    /// The records at session positions `from` up to `to` have reached the peer's side (Windows:
    /// the system; it does not tell more), with their lines or, `withLines` false, as the
    /// empty writes of records passed without one.
    void acknowledged(qsizetype from, qsizetype to, bool withLines);

private:
    void messageHandler();
    /// Lines whose bytes have all left the program's buffer are delivered; `askForMore`: the
    /// buffer emptied by itself, so the server may hand on more.
    void handedToSystem(bool askForMore);
    void checkAcknowledged();
    void end();

    struct Pending {
        qint64 endOffset; ///< of the line in everything queued
        qsizetype positionAfter;
        bool withLine;
    };

    QTcpSocket* m_connection;
    QString m_peerText;
    qint64 m_queued = 0; ///< bytes queued since the connection was accepted
    std::deque<Pending> m_pending;
    std::deque<Pending> m_unacknowledged; ///< in the system, not yet taken by the peer's side
    QTimer m_stall;
    QTimer m_acknowledgePoll;
    bool m_ended = false;
    bool m_closed = false;
    bool m_stalled = false;
};

} // namespace mivo::relay
