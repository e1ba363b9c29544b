#pragma once

#include "sessiontimes.h"
#include "server/positionbook.h"
#include "server/socketclient.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

class QTcpServer;

namespace mivo::relay
{

/// The local relay: listens on 127.0.0.1 only, never sharing its port, and serves the session's
/// records as protocol lines to one timing application at a time.
///
/// Words used for the road of a line, here and in the rest of the relay, the tests and the soak:
/// - queued: held in the program for a client (SocketClient, Qt's buffer);
/// - written: handed to the system, on our side of the connection;
/// - read: taken by the timing application out of its side of the connection.
/// A record is *had* once its line was read (*seen*: "S" in the journal), or once it was
/// *passed* ("P": old, or no line to give) after everything queued before it was read.
/// sentCount() ("Sent to Socket", the screen's words) counts the records had, in session order;
/// the journal keeps them.
///
/// A new connection becomes the client once it has been there for a moment without opening like
/// a web client (ConnectionGate); until then the client before it is served, and a connection
/// that ends in that moment (a port probe) or is a web client takes nothing. The client it
/// replaces, one that leaves or fails, one that is not reading, and the client at "Stop" all
/// depart: they get no more lines, and what they had not read when they settled goes to the
/// next client, which gets lines only after that. Which record goes next and to whom is
/// PositionBook's to say; the server keeps the sockets and tells it what they do.
class RelayServer : public QObject
{
    Q_OBJECT
public:
    /// After a failed accept (too many open files), accepting resumes this much later.
    static constexpr std::chrono::milliseconds acceptRetry{1000};
    /// How long a client on its way out may take to read what was written to it.
    static constexpr std::chrono::milliseconds defaultDepartureWait{2000};

    explicit RelayServer(SessionTimes& times, QObject* parent = nullptr);
    ~RelayServer() override;

    /// How long a client's unread bytes may stay without going down before it is let go.
    void setStallTimeout(std::chrono::milliseconds timeout) { m_timing.stallTimeout = timeout; }
    /// How long a new connection must be there, without web bytes, to become the client.
    void setAdmissionDelay(std::chrono::milliseconds delay) { m_timing.admissionDelay = delay; }
    void setDepartureWait(std::chrono::milliseconds wait) { m_departureWait = wait; }

    /// Starts listening on 127.0.0.1:`port` (0: a free port). Does nothing when listening already.
    /// On failure returns the reason and stays off.
    std::optional<QString> start(quint16 port);
    /// The client departs and the listener closes. sentCount() stays, and goes on with what the
    /// departing client still reads.
    void stop();
    /// Stops, and ends every connection at once (the program is closing), after a last look at
    /// what each client read; what they did not read is not counted.
    void closeAll();
    /// The records taken so far count as had: a client gets only those appended later.
    void skipBacklog();
    /// Judges whether a record is to be passed without its line: true (an old record), false,
    /// or none while that cannot be told yet (queueing waits, see queueWaiting()).
    using OldRecords = std::function<std::optional<bool>(const cloud::Document&)>;
    /// From now on (none: every record gives its line), for the records no client has had.
    void setOldRecords(OldRecords isOld);
    /// Goes on queueing where it waited for a record to be judged.
    void queueWaiting() { queueLines(); }
    /// Goes back to session position `position`: the client (or the next one) gets that record
    /// and every later one again, each with its line, also those once passed as old. False, and
    /// nothing happens, unless `position` is before sentCount(), which goes back with it.
    bool resendFrom(qsizetype position);

    bool isListening() const { return m_server != nullptr; }
    /// The port listened on, 0 while off.
    quint16 port() const;
    /// The records had by a timing application (or passed), from the session's first on.
    qsizetype sentCount() const { return m_book.sentCount(); }
    /// The client that receives new lines, or nullptr.
    SocketClient* activeClient() const;
    /// The peer ("<address> : <port>") of the last client let go for not reading, while no
    /// client came after it; empty otherwise.
    QString notReadingPeer() const { return m_notReadingPeer; }

    /// The active client has gone.
    void socketClosed();

signals:
    /// A client became the active one, or the active one went.
    void activeClientChanged();
    void sentCountChanged();
    void listeningChanged();
    /// The records at positions `from` up to `to` are had: their lines were read by a timing
    /// application (`withLines`), or they were passed without one (old, or no line to give).
    /// Told once or more for a record (resendFrom()), never before its line was read.
    void had(qsizetype from, qsizetype to, bool withLines);
    /// The records at positions `from` up to `to`, told as had, were read by a web client taken
    /// for a timing application: they are no longer had, and go again.
    void recalled(qsizetype from, qsizetype to);
    /// The records at positions `from` up to `to`, told as had, go again (resendFrom()): they
    /// are no longer had until their lines are read again. Told before any of them is queued.
    void resent(qsizetype from, qsizetype to);

private:
    using ClientId = PositionBook::ClientId;

    void acceptConnections();
    void acceptFailed();
    void takeOver(SocketClient* client);
    void queueLines();
    void clientHad(qsizetype from, qsizetype to, bool withLines);
    void clientSettled(ClientId id);
    void recall(ClientId id, qsizetype from);
    /// The client the book says departs, if any, departs within `wait`; what it has not read
    /// then is the next one's.
    void departAsTold(const PositionBook::Answer& answer, std::chrono::milliseconds wait);

    SessionTimes& m_times;
    QTcpServer* m_server = nullptr;
    PositionBook m_book;
    /// The active client and the departing ones, by the book's ids.
    QHash<ClientId, QPointer<SocketClient>> m_clients;
    ClientId m_nextId = 1;
    QString m_notReadingPeer;
    bool m_queueing = false;    ///< in queueLines(), which does not run inside itself
    bool m_sentChanged = false; ///< while queueing: said once at its end
    SocketClient::Timing m_timing;
    std::chrono::milliseconds m_departureWait = defaultDepartureWait;
    OldRecords m_isOld;
    QTimer m_acceptRetry;
};

} // namespace mivo::relay
