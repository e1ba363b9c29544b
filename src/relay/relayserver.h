#pragma once

#include "sessiontimes.h"
#include "socketclient.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

class QTcpServer;

namespace mivo::relay
{

/// The local relay: listens on 127.0.0.1 only, never sharing its port, and hands the session's
/// records as protocol lines to the newest client. A client gets the records no client has had
/// yet as soon as it connects, then each record as it is appended. A newer connection takes
/// over: the older one is closed. A record counts as sent once its line has reached the system;
/// what a client that ended had not got that far is the next client's.
class RelayServer : public QObject
{
    Q_OBJECT
public:
    /// After a failed accept (too many open files), accepting resumes this much later.
    static constexpr std::chrono::milliseconds acceptRetry{1000};

    explicit RelayServer(SessionTimes& times, QObject* parent = nullptr);
    ~RelayServer() override;

    /// How long a client may read nothing while lines wait for it before it is let go.
    void setStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }

    /// Starts listening on 127.0.0.1:`port` (0: a free port). Does nothing when listening already.
    /// On failure returns the reason and stays off.
    std::optional<QString> start(quint16 port);
    /// Closes the active client and then the listener. sentCount() stays.
    void stop();
    /// The records taken so far count as handed on: a client gets only those appended later.
    void skipBacklog();
    /// Judges whether a record is to be passed without its line: true (an old record), false,
    /// or none while that cannot be told yet (the hand-on waits, see handOnWaiting()).
    using OldRecords = std::function<std::optional<bool>(const cloud::Document&)>;
    /// From now on (none: every record gives its line), for the records no client has had.
    void setOldRecords(OldRecords isOld);
    /// Goes on handing records on where it waited for a record to be judged.
    void handOnWaiting() { handOn(); }
    /// Goes back to session position `position`: the active client (or the next one) gets that
    /// record and every later one again, each with its line, also those once passed as old.
    /// Nothing happens unless `position` is before sentCount(), which goes back with it.
    void resendFrom(qsizetype position);

    bool isListening() const { return m_server != nullptr; }
    /// The port listened on, 0 while off.
    quint16 port() const;
    /// The position in the session's records up to which the records' lines have reached the
    /// system for a client (records without a line are passed with them). Goes back with
    /// resendFrom(), and when a client let go for not reading had not taken all of them:
    /// those are the next client's.
    qsizetype sentCount() const { return m_sentCount; }
    /// The client that receives new lines, or nullptr.
    SocketClient* activeClient() const { return m_activeClient; }

    /// The active client has gone.
    void socketClosed();

signals:
    /// A client became the active one, or the active one went.
    void activeClientChanged();
    void sentCountChanged();
    void listeningChanged();
    /// The records at positions `from` up to `to` are done with: their lines have reached the
    /// client's side (`withLines`), or they were passed without one (old, or no line to give).
    /// Told once or more for a record (resendFrom()), never before its line has reached the
    /// client's side.
    void handedOn(qsizetype from, qsizetype to, bool withLines);

private:
    void acceptConnections();
    void acceptFailed();
    void handOn();
    /// Whether the record at `position` is passed without its line; none while that cannot be
    /// told. A verdict once given stands.
    std::optional<bool> isOld(qsizetype position);
    void delivered(SocketClient* client, qsizetype positionAfter);
    void clientEnded(SocketClient* client);
    /// Lets the active client go; what it had not been able to send goes to the next one.
    void dropActiveClient();

    SessionTimes& m_times;
    QTcpServer* m_server = nullptr;
    QPointer<SocketClient> m_activeClient;
    qsizetype m_handedOn = 0; ///< the next record to give the active client
    qsizetype m_sentCount = 0;
    qsizetype m_resendUntil = 0; ///< records before this go out with their lines, old or not
    bool m_handingOn = false;
    bool m_sentChanged = false; ///< during a hand-on: said once at its end
    std::chrono::milliseconds m_stallTimeout = SocketClient::defaultStallTimeout;
    OldRecords m_isOld;
    enum class Verdict : quint8 { Unknown, New, Old };
    std::vector<Verdict> m_verdicts; ///< by session position, as far as judged
    QTimer m_acceptRetry;
};

} // namespace mivo::relay
