#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>

namespace mivo::relay
{

/// Decides whether a new connection on the relay's port is a timing application. The protocol's
/// lines only go from the relay to the client, so a connection that opens with an HTTP request
/// or a TLS hello is a web client (any web page the operator has open can reach the port): it
/// must never take over from the timing application nor be handed a line. A connection is
/// admitted once it has been there for `delay` without such bytes; one that ends before then (a
/// port probe) never was a client. Pure: fed the first bytes and the time.
class ConnectionGate
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Verdict { Wait, Admit, WebClient };

    static constexpr std::chrono::milliseconds defaultDelay{300};
    /// Bytes that could still become a web client's keep the decision open this long at most.
    static constexpr std::chrono::milliseconds longestWait{3000};

    explicit ConnectionGate(TimePoint acceptedAt,
                            std::chrono::milliseconds delay = defaultDelay);

    /// The connection sent these bytes (after any sent before).
    Verdict received(QByteArrayView bytes, TimePoint now);
    /// The time asked for by wakeAt() has come (or any later one).
    Verdict wake(TimePoint now);
    /// When to call wake() while the verdict is Wait.
    TimePoint wakeAt() const;
    /// What a web client sent, for the log: "an HTTP request" or "a TLS hello".
    QString webKind() const { return m_webKind; }
    /// After the connection was admitted, it sent these bytes (after any sent before): whether
    /// its first bytes show it a web client after all (a browser that opened the connection
    /// ahead of its request and stayed quiet past the delay).
    bool webAfterAll(QByteArrayView bytes);

private:
    Verdict judge(TimePoint now);
    /// Whether the first bytes are a web client's opening; `couldBecomeOne` tells whether more
    /// of them could still make one.
    bool opensLikeWeb(bool* couldBecomeOne);

    TimePoint m_acceptedAt;
    std::chrono::milliseconds m_delay;
    TimePoint m_wakeAt;
    QByteArray m_first; ///< the first bytes, as many as a decision needs
    QString m_webKind;
    Verdict m_verdict = Verdict::Wait;
};

} // namespace mivo::relay
