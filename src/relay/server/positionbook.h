#pragma once

#include <QtGlobal>
#include <optional>
#include <vector>

namespace mivo::relay
{

/// The relay server's bookkeeping of session positions: which record is queued next and for
/// which client, how many records are had (sentCount(), see the glossary in relayserver.h), and
/// what goes again after a takeover, a recall or a resend. Pure: it is told what happens and
/// answers what to do; the sockets, timers and signals are RelayServer's, which names each
/// client by an id of its own.
///
/// Its states, by the active client (the one that receives new lines) and the departing ones
/// (on their way out, not settled yet, still reading what was written to them):
/// - Idle: neither.
/// - Serving: an active client and none departing: it gets the records from next() on.
/// - Departing: departing clients only.
/// - HandingOver: an active client waits for the departing ones to settle. It gets lines only
///   then, from the first record not had: what they did not read is its.
/// An event not allowed in the state it comes in (lines queued other than next() said, a settle
/// from a client not departing, a second admission, ...) is refused: nothing changes, it is
/// logged as a warning.
class PositionBook
{
public:
    using ClientId = quint64;
    enum class State : quint8 { Idle, Serving, Departing, HandingOver };
    /// How the next record goes: with its line, passed without one (old), or not judged yet.
    enum class Line : quint8 { With, Without, Unjudged };
    struct Next {
        ClientId client;
        qsizetype position;
        Line line;
        friend bool operator==(const Next&, const Next&) = default;
    };
    /// Session positions `from` up to `to`.
    struct Range {
        qsizetype from;
        qsizetype to;
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Answer {
        bool refused = false;
        bool sentChanged = false;
        /// The client that departs with this event: it takes no more lines and settles later.
        std::optional<ClientId> departs;
        /// Told as had before, read by a web client: no longer had.
        std::optional<Range> recalled;
        /// Had without their lines (the backlog skipped).
        std::optional<Range> passed;
    };

    /// `client` becomes the active one; the active one before it departs.
    Answer admit(ClientId client);
    /// The active client departs: it left, or is not reading.
    Answer depart(ClientId client);
    /// "Stop": the active client departs, if there is one.
    Answer stop();
    /// What next() said was queued for `client`.
    Answer queued(ClientId client, qsizetype position);
    /// The record at `position` was judged old (passed without its line) or new; it stands.
    Answer judged(qsizetype position, bool old);
    /// From now on records no client has had are judged again.
    void judgeAnew();
    /// The records `from` up to `to` are had, by any client, active or departing.
    Answer had(qsizetype from, qsizetype to);
    /// A departing client has settled: nothing more will be read on it.
    Answer settled(ClientId client);
    /// `client` turned out a web client: it is gone, and what it read, from `from` on (-1:
    /// nothing), goes again.
    Answer recall(ClientId client, qsizetype from);
    /// Goes back to `position`: that record and every later one go again, with their lines.
    /// False, and nothing changes, unless `position` is before sentCount().
    bool resendFrom(qsizetype position);
    /// The records there are count as had, without their lines.
    Answer skipBacklog();
    /// The session now has `count` records (records are only ever appended).
    Answer appended(qsizetype count);
    /// Every client is forgotten without settling (the program is closing).
    void closeAll();

    State state() const;
    std::optional<ClientId> activeClient() const { return m_active; }
    qsizetype sentCount() const { return m_sentCount; }
    qsizetype recordCount() const { return m_count; }
    /// The record to queue now and for whom; none while no client may take it (none active,
    /// or some departing that may still read) or no record is left.
    std::optional<Next> next() const;

    static const char* stateName(State state);

private:
    enum class Verdict : quint8 { Unknown, New, Old };
    Answer refuse(const char* event) const;
    bool isDeparting(ClientId client) const;
    /// Once no client on its way out may still read, the next goes on from the first not had.
    void departingGone(ClientId client);

    std::optional<ClientId> m_active;
    std::vector<ClientId> m_departing;
    qsizetype m_count = 0;
    qsizetype m_queuedUpTo = 0; ///< the next record to queue for the active client
    qsizetype m_sentCount = 0;
    qsizetype m_resendUntil = 0;     ///< records before this go out with their lines, old or not
    std::vector<Verdict> m_verdicts; ///< by session position, as far as judged
};

} // namespace mivo::relay
