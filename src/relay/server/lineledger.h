#pragma once

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

namespace mivo::relay
{

/// The bookkeeping of one relay connection: which of the lines queued for it have been read by
/// the timing application. Pure: it is told what was queued and what the system says of the
/// connection (one look), is told the time, and answers with the records newly had, whether
/// the application has stopped reading, whether a connection on its way out has settled, and
/// when it wants to look again. The sockets and timers are SocketClient's.
///
/// A line's bytes are, in turn: queued (in the program), written (handed to the system), read
/// (taken by the application out of its side of the connection). Read = written − what the
/// system still holds on our side − what the application's side holds unread. A connection
/// whose figures can no longer be had is gone: nothing more is read on it, ever; what it had
/// not read is the next client's.
class LineLedger
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// One look at the connection.
    struct Look {
        enum class Kind {
            Counted, ///< the figures below hold
            Unknown, ///< the system did not answer this time; nothing is concluded
            Gone,    ///< the connection, or the application's side of it, is no more
        };
        Kind kind = Kind::Counted;
        qint64 written = 0;      ///< bytes handed to the system since the connection began
        qint64 inSystem = 0;     ///< of them, still held by the system on our side
        qint64 unreadByPeer = 0; ///< held on the application's side, not read yet
    };
    /// Session positions `from` up to `to` are had: their lines were read, or (`withLines`
    /// false) they were passed without one after everything queued before them was read.
    struct Range {
        qsizetype from;
        qsizetype to;
        bool withLines;
        friend bool operator==(const Range&, const Range&) = default;
    };
    /// Where the connection's bookkeeping is. Serving: lines are queued and read. Departing: no
    /// more lines; what was queued may still be read, until all was, the application's side is
    /// gone, or the wait is over. Settled: nothing more will be read (told once). An event that
    /// is not allowed where it is (a line queued on the way out, a look or a second departure
    /// once settled) is refused: nothing changes, the step says so and a warning is logged.
    enum class State { Serving, Departing, Settled };

    struct Step {
        std::vector<Range> had;
        /// The application read more since the last step (also when what it read no longer
        /// counts: lines forgotten for a resend).
        bool progressed = false;
        /// Unread bytes stayed above zero without going down for the stall timeout; told once.
        bool notReading = false;
        /// On its way out: nothing more will be read (all was, the connection is gone, or the
        /// wait is over); told once.
        bool settled = false;
        /// Look again then, if nothing else happens first.
        std::optional<TimePoint> lookAt;
        /// The event was not allowed in the state the ledger was in; nothing changed.
        bool refused = false;
    };

    LineLedger(std::chrono::milliseconds stallTimeout, std::chrono::milliseconds lookInterval);

    /// The line of the record at session `position` was queued: `bytes` long, 0 for a record
    /// passed without one.
    Step queued(qsizetype position, qint64 bytes, TimePoint now);
    Step look(const Look& look, TimePoint now);
    /// The lines queued and not read yet will not be counted: they go again (a resend).
    void forgetUnread();
    /// Only the first `written` bytes were ever handed to the system; the rest were dropped.
    void truncate(qint64 written);
    /// The connection is on its way out: no more lines; it settles once everything was read,
    /// it is gone, or once it has read nothing for `wait` (at most the stall timeout in all).
    Step depart(std::chrono::milliseconds wait, TimePoint now);

    qint64 queuedBytes() const { return m_queued; }
    qint64 readBytes() const { return m_read; }
    /// Bytes queued and not read yet (that may still be read).
    qint64 unreadBytes() const { return unread(); }
    State state() const { return m_state; }
    bool isGone() const { return m_gone; }
    bool isDeparting() const { return m_state == State::Departing; }
    bool isSettled() const { return m_state == State::Settled; }
    /// The first session position queued and not read, none when all was read.
    std::optional<qsizetype> firstUnread() const;

private:
    struct Entry {
        qint64 endOffset;   ///< of the line in all bytes queued
        qsizetype position; ///< -1: forgotten
        bool withLine;
    };
    Step advance(qint64 read, TimePoint now);
    Step refuse(const char* event) const;
    Step finish(Step step, TimePoint now);
    qint64 unread() const { return std::min(m_queued, m_limit) - m_read; }

    std::chrono::milliseconds m_stallTimeout;
    std::chrono::milliseconds m_lookInterval;
    std::deque<Entry> m_entries; ///< queued, not read
    qint64 m_queued = 0;
    qint64 m_read = 0;
    qint64 m_limit = std::numeric_limits<qint64>::max(); ///< bytes that ever reached the system
    std::optional<TimePoint> m_waitingSince; ///< unread bytes and no reading since then
    State m_state = State::Serving;
    TimePoint m_departBy;    ///< while departing: settled then at the latest, unless it reads
    TimePoint m_departLimit; ///< while departing: settled then, whatever it reads
    std::chrono::milliseconds m_departWait{0};
    bool m_gone = false; ///< the application's side of the connection is no more
    bool m_notReadingTold = false;
};

} // namespace mivo::relay
