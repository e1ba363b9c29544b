#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace mivo::testsupport
{

/// A timing application on a plain socket, for what Qt's sockets do not do: a receive buffer
/// fixed before the connection is made, a reset, a half-close, never reading, and reading what
/// the system still hands over after the relay's end.
class RawPeer
{
public:
    /// Connects to `port` on 127.0.0.1 at once; `receiveBuffer` bytes of room on its side when
    /// more than 0.
    explicit RawPeer(quint16 port, int receiveBuffer = 0);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return m_connected; }

    /// Closes at once with a reset.
    void reset();
    /// Sends its end, and still reads.
    void halfClose();
    /// False when not all of it went (the connection is gone, say).
    bool send(const QByteArray& bytes);
    /// Bytes that arrived and were not read yet.
    qint64 unread() const;

    /// Everything until the relay's end, a reset, or `silenceMs` without a byte; without the
    /// event loop (the relay runs in another process, or must not go on meanwhile).
    QByteArray readToEnd(int silenceMs = 5000);
    /// Everything until the relay's end, while the event loop runs (the relay in this process
    /// must go on); 30 s at the most. `pace`: at most this many bytes every 10 ms (a slow
    /// reader), 0 for as fast as it comes. `into`: where it goes, as it comes.
    QByteArray readToEndServing(int pace = 0, QByteArray* into = nullptr);
    /// The first `count` lines (and what came with them), waiting for them while the event loop
    /// runs; 30 s at the most.
    QByteArray readLines(int count);
    /// The next `count` lines and not a byte more, the rest left unread on its side; without
    /// the event loop (the relay runs in another process). Less when `silenceMs` pass without a
    /// byte or the connection ends.
    QByteArray takeLines(int count, int silenceMs = 30000);

private:
    /// What has arrived, without waiting; false once the connection has ended.
    bool readWaiting(QByteArray& into, int most = 0);

    qintptr m_fd = -1; ///< the socket (a SOCKET on Windows)
    bool m_connected = false;
#ifdef Q_OS_WIN
    bool m_started = false; ///< Winsock started for it
#endif
};

} // namespace mivo::testsupport
