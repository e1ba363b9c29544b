#pragma once

#include "server/connectiongate.h"
#include "server/connectionwatch.h"
#include "server/lineledger.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

class QTcpSocket;

namespace mivo::relay
{

/// How long a relay client's stages may take.
struct ClientTiming {
    /// Unread bytes that stay above zero without going down this long: not reading.
    std::chrono::milliseconds stallTimeout{30000};
    /// How long a new connection is looked at before it becomes a client.
    std::chrono::milliseconds admissionDelay = ConnectionGate::defaultDelay;
};

/// One accepted connection of the relay server, from its first bytes to its end. It only writes:
/// what the peer sends is taken and dropped.
///
/// - Waiting: its first moments decide whether it is a timing application (ConnectionGate); it
///   is then admitted, or refused as a web client and closed. A peer of another user of this
///   computer is refused at once, where the system tells the owner. A peer that ends its
///   sending side but still reads is served on the connection itself.
/// - Admitted: it takes a line queued for a session position while, with that line, no more
///   than `unreadLimit` of what it was given is not known read (in the program, in the system,
///   or on the application's side unread), and says which records are had (LineLedger, with
///   what the system tells through ConnectionWatch). An application whose unread bytes stay
///   above zero without going down for `stallTimeout` is not reading.
/// - Departing: it takes no more lines; what the program still held is dropped, and the
///   connection stays open until the application has read what the system holds for it, its
///   side is gone, or the wait is over; then it has settled and says where reading stopped.
class SocketClient : public QObject
{
    Q_OBJECT
public:
    using Sight = ConnectionWatch::Sight;

    /// Bytes given to it and not known read that it never goes past: a line that would take it
    /// further waits. What an application has on its side when it is let go may still be read
    /// by it if it comes back, and goes to the next client too: this bounds those repeats
    /// (about 400 lines).
    static constexpr qint64 unreadLimit = 16 * 1024;
    /// While it takes no more for that, the system is asked at once how far it read, then this
    /// often while the application reads.
    static constexpr std::chrono::milliseconds fullLookInterval{2};
    /// The system's send buffer asked for the connection (the system may double it): what an
    /// application that stopped reading cannot take is mostly left in the program, where it is
    /// known unwritten.
    static constexpr int systemSendBuffer = 16 * 1024;
    static constexpr std::chrono::milliseconds defaultStallTimeout = ClientTiming{}.stallTimeout;
    /// While something is unread, the system is asked this often how far the application read.
    static constexpr std::chrono::milliseconds lookInterval{20};

    /// How often the system is asked whether a peer that only reads is still there.
    static constexpr std::chrono::milliseconds readerOnlyLookInterval{500};

    using Timing = ClientTiming;

    explicit SocketClient(QTcpSocket* connection, Timing timing = {}, QObject* parent = nullptr);
    ~SocketClient() override;

    /// The peer as "<address> : <port>", taken when the connection was accepted.
    QString peerText() const { return m_peerText; }
    Sight sight() const { return m_watch.sight(); }
    bool isAdmitted() const { return m_state == State::Admitted; }

    /// Queues the line of the record at session `position` (an empty line for a record passed
    /// without one). It is written at write(), or at the next turn of the loop.
    void queue(const QByteArray& line, qsizetype position);
    /// Writes what was queued: hands it to the system now, in as few writes as the system takes.
    void write();
    /// Whether it takes another line now, as long as the last it was given.
    bool wantsMore() const { return takes(m_lastLineBytes); }
    /// Whether it takes a line of `bytes` now (0: a record passed without one).
    bool takes(qint64 bytes) const;
    /// The lines queued and not read yet go again: they are no longer reported as read.
    void forgetUnread() { m_ledger.forgetUnread(); }
    /// Takes no more lines and settles within `wait` (see the class comment).
    void depart(std::chrono::milliseconds wait);
    bool hasSettled() const { return m_state == State::Settled; }
    /// Ends it at once (the program is closing), after a last look at what was read.
    void closeNow();
    /// Once settled: the first session position queued to it and not read, none for none.
    std::optional<qsizetype> firstUnread() const { return m_ledger.firstUnread(); }

signals:
    /// It is a timing application (by its first moments).
    void admitted();
    /// It ended before it was admitted, or was refused; it deletes itself.
    void discarded();
    /// Admitted while quiet, it then opened with a web request: nothing it read was for a
    /// timing application. `from`: the first session position it read, -1 for none. It
    /// deletes itself afterwards.
    void recalled(qsizetype from);
    /// The records at session positions `from` up to `to` are had: the application read their
    /// lines, or (`withLines` false) they were passed without one after what came before was
    /// read.
    void had(qsizetype from, qsizetype to, bool withLines);
    /// The peer has read enough for more lines to be taken.
    void readyForMore();
    /// Its unread bytes stayed above zero without going down for the stall timeout; once.
    void notReading();
    /// The connection failed or the peer ended it (admitted clients only); once.
    void ended();
    /// On its way out, nothing more will be read; it deletes itself afterwards.
    void settled();

private:
    enum class State { Waiting, Admitted, Departing, Settled };
    using Clock = std::chrono::steady_clock;

    void received();
    void turnedOutWeb();
    void judged(ConnectionGate::Verdict verdict);
    void lookNow();
    /// `filledUp`: the step of the first look since it took no more.
    void apply(LineLedger::Step step, bool filledUp = false);
    void connectionEnded();
    /// Qt's socket goes; lines go on the connection itself (see ConnectionWatch::send).
    void serveReaderOnly();
    void writeToReader();
    void discard();
    void end();
    qint64 written() const;
    void dropQtSocket();

    QTcpSocket* m_connection;
    QString m_peerText;
    State m_state = State::Waiting;
    ConnectionGate m_gate;
    ConnectionWatch m_watch;
    LineLedger m_ledger;
    qint64 m_written = 0; ///< bytes handed to the system
    qint64 m_lastLineBytes = 0;
    qsizetype m_firstRead = -1; ///< the first session position it read
    bool m_queuedSinceWrite = false; ///< lines queued that write() has not written yet
    bool m_filledUp = false;         ///< filled up by lines queued, and not looked at since
    QString m_refusal; ///< why it is never a client, when it is not
    QTimer m_gateTimer;
    QTimer m_lookTimer;
    /// A peer that ended its sending side and reads on: what the system has not taken yet.
    struct ReaderOnly {
        QByteArray pending;
        QSocketNotifier writable{QSocketNotifier::Write};
        QTimer alive;
    };
    std::unique_ptr<ReaderOnly> m_readerOnly;
};

} // namespace mivo::relay
