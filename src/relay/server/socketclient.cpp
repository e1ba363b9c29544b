#include "server/socketclient.h"

#include "logging.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <algorithm>
#include <utility>

namespace mivo::relay
{

SocketClient::SocketClient(QTcpSocket* connection, Timing timing, QObject* parent)
    : QObject(parent), m_connection(connection),
      m_peerText(connection->peerAddress().toString() + QStringLiteral(" : ") +
                 QString::number(connection->peerPort())),
      m_gate(Clock::now(), timing.admissionDelay), m_watch(connection->socketDescriptor()),
      m_ledger(timing.stallTimeout, lookInterval)
{
    m_connection->setParent(this);
    m_connection->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, systemSendBuffer);
    connect(m_connection, &QTcpSocket::readyRead, this, &SocketClient::received);
    connect(m_connection, &QTcpSocket::errorOccurred, this, &SocketClient::connectionEnded);
    connect(m_connection, &QTcpSocket::disconnected, this, &SocketClient::connectionEnded);
    connect(m_connection, &QTcpSocket::channelBytesWritten, this, [this](int, qint64 bytes) {
        m_written += bytes;
        if (m_state == State::Admitted && wantsMore())
            emit readyForMore();
        if (!m_lookTimer.isActive() && m_ledger.queuedBytes() > m_ledger.readBytes())
            m_lookTimer.start(lookInterval);
    });
    m_gateTimer.setSingleShot(true);
    m_gateTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_gateTimer, &QTimer::timeout, this, [this] { judged(m_gate.wake(Clock::now())); });
    m_lookTimer.setSingleShot(true);
    connect(&m_lookTimer, &QTimer::timeout, this, &SocketClient::lookNow);
    // What it read could never be told (out of descriptors, say), or another user's program
    // on this computer: never this operator's timing application. It is not judged at all, and
    // is let go once its server hears of it.
    if (m_watch.failed())
        m_refusal = QStringLiteral("- what it reads could not be told");
    else if (m_watch.peerOfAnotherUser())
        m_refusal = QStringLiteral("- it belongs to another user (uid %1); it gets no line")
                        .arg(*m_watch.peerOwner());
    if (!m_refusal.isEmpty()) {
        QTimer::singleShot(0, this, [this] {
            qCWarning(lcRelay).noquote() << "refused" << m_peerText << m_refusal;
            discard();
        });
        return;
    }
    // The moment may have passed already, on a loop that was busy.
    m_gateTimer.start(std::max(
        std::chrono::ceil<std::chrono::milliseconds>(m_gate.wakeAt() - Clock::now()),
        std::chrono::milliseconds(0)));
}

SocketClient::~SocketClient()
{
    dropQtSocket();
}

void SocketClient::received()
{
    const QByteArray bytes = m_connection->readAll();
    if (m_state == State::Waiting)
        judged(m_gate.received(bytes, Clock::now()));
    else if ((m_state == State::Admitted || m_state == State::Departing) &&
             m_gate.webAfterAll(bytes))
        turnedOutWeb();
}

void SocketClient::turnedOutWeb()
{
    qCWarning(lcRelay).noquote()
        << m_peerText << "turned out a web client: it opened with" << m_gate.webKind()
        << "after it was taken for a timing application; what it read goes to the next client";
    m_state = State::Settled;
    m_gateTimer.stop();
    m_lookTimer.stop();
    const QPointer<SocketClient> alive(this);
    emit recalled(m_firstRead);
    if (!alive)
        return;
    dropQtSocket();
    m_watch.close(true);
    deleteLater();
}

void SocketClient::judged(ConnectionGate::Verdict verdict)
{
    if (m_state != State::Waiting || !m_refusal.isEmpty())
        return;
    switch (verdict) {
    case ConnectionGate::Verdict::Wait: {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(m_gate.wakeAt() - Clock::now());
        m_gateTimer.start(std::max(left, std::chrono::milliseconds(0)));
        return;
    }
    case ConnectionGate::Verdict::WebClient:
        qCWarning(lcRelay).noquote()
            << "refused" << m_peerText << "- it opened with" << m_gate.webKind()
            << "(a web page or browser, not a timing application); it gets no line";
        discard();
        return;
    case ConnectionGate::Verdict::Admit:
        // The gate's moment and the peer's end reach the loop in either order, the later one
        // late when the loop is busy: a peer that has left by now is a probe all the same.
        if (m_watch.peerLeft()) {
            qCDebug(lcRelay).noquote() << m_peerText << "left before it was admitted";
            discard();
            return;
        }
        m_state = State::Admitted;
        m_gateTimer.stop();
        if (m_watch.sight() != Sight::Read)
            qCDebug(lcRelay).noquote() << "for" << m_peerText
                                       << "the system tells only what reached"
                                       << (m_watch.sight() == Sight::ReachedPeerSide
                                               ? "its side of the connection"
                                               : "the system");
        emit admitted();
        return;
    }
}

void SocketClient::queue(const QByteArray& line, qsizetype position)
{
    if (m_state != State::Admitted)
        return;
    if (!line.isEmpty()) {
        m_lastLineBytes = line.size();
        if (m_readerOnly) {
            m_readerOnly->pending += line;
            // Written at the next turn, unless write() comes first.
            m_readerOnly->writable.setEnabled(true);
        } else
            m_connection->write(line);
        m_queuedSinceWrite = true;
    }
    apply(m_ledger.queued(position, line.size(), Clock::now()));
}

void SocketClient::write()
{
    if (m_state != State::Admitted || (!m_connection && !m_readerOnly))
        return;
    if (!std::exchange(m_queuedSinceWrite, false))
        return;
    const QPointer<SocketClient> alive(this);
    if (m_readerOnly)
        writeToReader();
    else
        m_connection->flush();
    // Filled up by these lines: a look at the next turn, since a reading application has most
    // likely read much of them by then; if not, the looks that follow come soon while it reads.
    if (alive && m_state == State::Admitted && !wantsMore()) {
        m_filledUp = true;
        m_lookTimer.start(0);
    }
}

// A line longer than the limit itself goes alone, once everything before it was read.
bool SocketClient::takes(qint64 bytes) const
{
    if (m_state != State::Admitted || (!m_connection && !m_readerOnly))
        return false;
    const qint64 unread = m_ledger.queuedBytes() - m_ledger.readBytes();
    return unread + bytes <= unreadLimit || (unread == 0 && bytes > 0);
}

// Counted as Qt hands bytes to the system: what it still held when the connection ended is
// dropped, never written.
qint64 SocketClient::written() const
{
    return m_written;
}

void SocketClient::lookNow()
{
    if (m_state == State::Waiting || m_state == State::Settled)
        return;
    apply(m_ledger.look(m_watch.look(written()), Clock::now()), std::exchange(m_filledUp, false));
}

void SocketClient::apply(LineLedger::Step step, bool filledUp)
{
    const QPointer<SocketClient> alive(this);
    for (const LineLedger::Range& range : step.had) {
        if (m_firstRead < 0)
            m_firstRead = range.from;
        emit had(range.from, range.to, range.withLines);
        if (!alive)
            return;
    }
    // What was had makes room for more, also reading that no longer counts (a resend).
    if ((step.progressed || !step.had.empty()) && wantsMore()) {
        emit readyForMore();
        if (!alive)
            return;
    }
    if (step.notReading && m_state == State::Admitted) {
        qCWarning(lcRelay).noquote() << m_peerText << "is not reading; it is let go with"
                                     << m_ledger.queuedBytes() - m_ledger.readBytes()
                                     << "bytes unread";
        emit notReading();
        if (!alive)
            return;
    }
    if (step.settled) {
        m_state = State::Settled;
        m_lookTimer.stop();
        emit settled();
        if (!alive)
            return;
        end();
        return;
    }
    if (step.lookAt) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*step.lookAt - Clock::now());
        // Full, and reading (or just filled up): looked at again soon; full and not reading, at
        // the usual pace.
        if (m_state == State::Admitted && !wantsMore() &&
            (filledUp || step.progressed || !step.had.empty()))
            left = std::min<std::chrono::milliseconds>(left, fullLookInterval);
        if (!m_lookTimer.isActive() || m_lookTimer.remainingTimeAsDuration() > left)
            m_lookTimer.start(std::max(left, std::chrono::milliseconds(0)));
    }
}

void SocketClient::depart(std::chrono::milliseconds wait)
{
    if (m_state == State::Settled || m_state == State::Departing)
        return;
    if (m_state == State::Waiting) {
        discard();
        return;
    }
    m_state = State::Departing;
    // What the program still holds never reached the system: it is unread for sure.
    m_ledger.truncate(written());
    dropQtSocket();
    m_readerOnly.reset();
    apply(m_ledger.depart(wait, Clock::now()));
    if (m_state == State::Departing)
        lookNow();
}

void SocketClient::connectionEnded()
{
    // A peer that only ended its sending side (`nc -N`) is a reader, not a probe that left:
    // it is served on the connection itself, unless Qt was left holding lines for it.
    if ((m_state == State::Waiting ||
         (m_state == State::Admitted && m_ledger.queuedBytes() == m_written)) &&
        m_watch.peerOnlyStoppedSending()) {
        serveReaderOnly();
        return;
    }
    if (m_state == State::Waiting) {
        // Gone before it was a client: a port probe, or an application that changed its mind.
        discard();
        return;
    }
    if (m_state != State::Admitted)
        return;
    if (m_connection->error() == QAbstractSocket::RemoteHostClosedError ||
        m_connection->error() == QAbstractSocket::UnknownSocketError)
        qCDebug(lcRelay).noquote() << "client" << m_peerText << "ended the connection";
    else
        qCDebug(lcRelay).noquote()
            << "client" << m_peerText << "disconnected:" << m_connection->errorString();
    emit ended();
}

// Never a client: it goes with nothing written to it.
void SocketClient::discard()
{
    m_state = State::Settled;
    m_gateTimer.stop();
    emit discarded();
    end();
}

void SocketClient::closeNow()
{
    if (m_state == State::Settled)
        return;
    if (m_state != State::Waiting)
        lookNow();
    m_state = State::Settled;
    m_gateTimer.stop();
    m_lookTimer.stop();
    end();
}

// What the application has not read by now is another client's: what the system still holds
// on our side is dropped rather than read late.
void SocketClient::end()
{
    dropQtSocket();
    m_readerOnly.reset();
    m_watch.close(m_ledger.unreadBytes() > 0);
    deleteLater();
}

void SocketClient::serveReaderOnly()
{
    qCInfo(lcRelay).noquote() << m_peerText
                              << "stopped sending but still reads: it is served as a reader";
    dropQtSocket();
    m_readerOnly = std::make_unique<ReaderOnly>();
    m_readerOnly->writable.setSocket(m_watch.descriptor());
    m_readerOnly->writable.setEnabled(false);
    connect(&m_readerOnly->writable, &QSocketNotifier::activated, this,
            &SocketClient::writeToReader);
    // Its end can no longer be read from the connection (that ended already): the system is
    // asked now and then whether a program still holds its side (a close leaves it to the
    // system, a reset ends it).
    m_readerOnly->alive.setInterval(readerOnlyLookInterval);
    connect(&m_readerOnly->alive, &QTimer::timeout, this, [this] {
        if (m_watch.peerOnlyStoppedSending())
            return;
        m_readerOnly->alive.stop();
        if (m_state == State::Waiting) {
            discard();
        } else if (m_state == State::Admitted) {
            qCDebug(lcRelay).noquote() << "client" << m_peerText << "ended the connection";
            emit ended();
        }
    });
    m_readerOnly->alive.start();
}

void SocketClient::writeToReader()
{
    if (!m_readerOnly || m_state != State::Admitted)
        return;
    QByteArray& pending = m_readerOnly->pending;
    qint64 taken = 0;
    while (taken < pending.size()) {
        const qint64 sent = m_watch.send(pending.constData() + taken, pending.size() - taken);
        if (sent < 0) {
            pending.clear();
            qCDebug(lcRelay).noquote() << "client" << m_peerText << "ended the connection";
            emit ended();
            return;
        }
        if (sent == 0)
            break;
        taken += sent;
    }
    pending.remove(0, taken);
    m_readerOnly->writable.setEnabled(!pending.isEmpty());
    if (taken == 0)
        return;
    m_written += taken;
    const QPointer<SocketClient> alive(this);
    if (wantsMore())
        emit readyForMore();
    if (alive && !m_lookTimer.isActive() && m_ledger.queuedBytes() > m_ledger.readBytes())
        m_lookTimer.start(lookInterval);
}

// Qt's socket goes, with whatever it still held; the connection itself stays with the watch.
void SocketClient::dropQtSocket()
{
    if (!m_connection)
        return;
    m_connection->disconnect(this);
    m_connection->abort();
    m_connection->deleteLater();
    m_connection = nullptr;
}

} // namespace mivo::relay
