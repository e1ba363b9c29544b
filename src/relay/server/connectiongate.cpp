#include "server/connectiongate.h"

#include <array>

namespace mivo::relay
{

namespace
{

struct Opening {
    QByteArrayView bytes;
    const char* kind;
};

// How web clients open a connection: HTTP/1 methods (they are case-sensitive), the HTTP/2
// preface, and a TLS record carrying a handshake.
constexpr std::array openings{
    Opening{"GET ", "an HTTP request"},     Opening{"POST ", "an HTTP request"},
    Opening{"PUT ", "an HTTP request"},     Opening{"DELETE ", "an HTTP request"},
    Opening{"HEAD ", "an HTTP request"},    Opening{"OPTIONS ", "an HTTP request"},
    Opening{"CONNECT ", "an HTTP request"}, Opening{"PATCH ", "an HTTP request"},
    Opening{"TRACE ", "an HTTP request"},   Opening{"PRI * HTTP/2", "an HTTP request"},
    Opening{"\x16\x03", "a TLS hello"},
};

constexpr qsizetype longestOpening = 12;

// WebRTC (STUN, TURN over TCP) puts its magic cookie in bytes 4 to 7 of a message, which ICE
// over TCP frames with two bytes of length; its first byte is below 0x40.
constexpr QByteArrayView stunCookie{"\x21\x12\xA4\x42"};
constexpr qsizetype stunCookieAt[]{4, 6};

bool startsLikeStun(QByteArrayView first)
{
    return !first.isEmpty() && (quint8(first.front()) & 0xC0) == 0;
}

} // namespace

ConnectionGate::ConnectionGate(TimePoint acceptedAt, std::chrono::milliseconds delay)
    : m_acceptedAt(acceptedAt), m_delay(delay), m_wakeAt(acceptedAt + delay)
{
}

ConnectionGate::Verdict ConnectionGate::received(QByteArrayView bytes, TimePoint now)
{
    if (m_verdict != Verdict::Wait)
        return m_verdict;
    m_first += bytes.first(std::min(bytes.size(), longestOpening - m_first.size()));
    return judge(now);
}

ConnectionGate::Verdict ConnectionGate::wake(TimePoint now)
{
    if (m_verdict != Verdict::Wait)
        return m_verdict;
    return judge(now);
}

ConnectionGate::TimePoint ConnectionGate::wakeAt() const
{
    return m_wakeAt;
}

bool ConnectionGate::opensLikeWeb(bool* couldBecomeOne)
{
    if (startsLikeStun(m_first)) {
        for (const qsizetype at : stunCookieAt) {
            if (m_first.size() >= at + stunCookie.size() &&
                QByteArrayView(m_first).sliced(at, stunCookie.size()) == stunCookie) {
                m_webKind = QStringLiteral("a WebRTC (STUN) request");
                return true;
            }
        }
    }
    *couldBecomeOne = startsLikeStun(m_first) && m_first.size() < 6 + stunCookie.size();
    for (const Opening& opening : openings) {
        if (m_first.startsWith(opening.bytes)) {
            m_webKind = QString::fromLatin1(opening.kind);
            return true;
        }
        if (opening.bytes.startsWith(m_first))
            *couldBecomeOne = *couldBecomeOne || !m_first.isEmpty();
    }
    return false;
}

bool ConnectionGate::webAfterAll(QByteArrayView bytes)
{
    if (m_verdict == Verdict::WebClient)
        return true;
    if (m_first.size() >= longestOpening || !m_webKind.isEmpty())
        return false;
    m_first += bytes.first(std::min(bytes.size(), longestOpening - m_first.size()));
    bool couldBecomeOne = false;
    if (opensLikeWeb(&couldBecomeOne)) {
        m_verdict = Verdict::WebClient;
        return true;
    }
    // Bytes that cannot open a web request settle it: it stays what it was admitted as.
    if (!couldBecomeOne)
        m_first.resize(longestOpening, '\0');
    return false;
}

ConnectionGate::Verdict ConnectionGate::judge(TimePoint now)
{
    bool couldBecomeOne = false;
    if (opensLikeWeb(&couldBecomeOne))
        return m_verdict = Verdict::WebClient;
    // Part of an opening: wait for the rest, though not for ever.
    m_wakeAt = m_acceptedAt + (couldBecomeOne ? std::max(longestWait, m_delay) : m_delay);
    if (now >= m_wakeAt)
        m_verdict = Verdict::Admit;
    return m_verdict;
}

} // namespace mivo::relay
