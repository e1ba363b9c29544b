#pragma once

#include "server/lineledger.h"

#include <QString>
#include <QtGlobal>
#include <optional>

namespace mivo::relay
{

/// What the system can tell of one accepted connection of the relay, for its LineLedger: how
/// much it still holds on our side and how much the application at the other end has not read
/// yet. The application runs on this computer, so its side of the connection is a socket of
/// this system too: on Linux it is found by the connection's addresses and ports (the socket
/// diagnostics that `ss` uses); on Windows the connection's TCP statistics tell what that side
/// acknowledged and how much of its window is taken. Where that cannot be asked, the
/// application's side counts as read once it has it (macOS), or once the system has it
/// (elsewhere).
///
/// It keeps a descriptor of its own for the connection, so the connection outlives Qt's socket:
/// it ends only when close() is called, after what it holds was read or given up. Until then a
/// peer that stopped sending can still read what it was sent.
class ConnectionWatch
{
public:
    /// How much of the road the system lets the relay see.
    enum class Sight {
        Read,            ///< what the application has read
        ReachedPeerSide, ///< what reached the application's side of the connection
        ReachedSystem,   ///< what was handed to the system
    };

    explicit ConnectionWatch(qintptr descriptor);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    Sight sight() const { return m_sight; }
    /// One look, given the bytes handed to the system so far.
    LineLedger::Look look(qint64 written) const;
    /// The connection could not be watched (no descriptor to be had): it must not be served.
    bool failed() const { return m_failed; }
#ifdef Q_OS_WIN
    using Owner = QString; ///< the user's security identifier, as text
#else
    using Owner = quint32; ///< the user id
#endif
    /// The peer's socket belongs to another user of this computer (where the system tells).
    bool peerOfAnotherUser() const;
    /// The user the peer's socket belongs to, where the system tells.
    std::optional<Owner> peerOwner() const { return m_peerOwner; }
    /// The peer ended its sending side but a process still holds its socket: it still reads
    /// (Linux; elsewhere false, and an end is an end).
    bool peerOnlyStoppedSending() const;
    /// The peer has left already, whether or not its end has reached the program: no process
    /// holds its side any more (Linux, Windows), or its end or a reset waits on the connection
    /// (elsewhere on Unix). A peer that only stopped sending has not left.
    bool peerLeft() const;
    /// Writes on the connection itself, once Qt's socket is gone (a peer that stopped sending):
    /// the bytes the system took, 0 when it takes none now, -1 when the connection is gone.
    qint64 send(const char* data, qint64 size);
    /// The connection's descriptor while it lasts, -1 after close().
    qintptr descriptor() const { return m_descriptor; }
    /// Ends the connection: unread input is taken first, so that the system ends it after what
    /// it still holds; or, `dropUnsent`, it is reset, and what the system still holds on our side
    /// never reaches the application (what reached its side stays readable there).
    void close(bool dropUnsent = false);

private:
    qintptr m_descriptor = -1;
    Sight m_sight = Sight::ReachedSystem;
    bool m_goneAtStart = false;
    bool m_failed = false;
    std::optional<Owner> m_peerOwner;
#if defined(Q_OS_LINUX) || defined(Q_OS_WIN)
    quint32 m_localAddress = 0; ///< network order
    quint32 m_peerAddress = 0;
    quint16 m_localPort = 0;
    quint16 m_peerPort = 0;
#endif
#ifdef Q_OS_WIN
    bool m_ownersKnown = false; ///< the system's TCP table names the process of each socket
    mutable qint64 m_widestWindow = 0; ///< the widest window the application's side advertised
#endif
};

} // namespace mivo::relay
