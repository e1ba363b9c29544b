#pragma once

#include "feed/serviceclock.h"
#include "feed/sessionfeed.h"
#include "journal.h"
#include "onlynewcutoff.h"
#include "relaysettings.h"
#include "server/relayserver.h"
#include "sessiontimes.h"

#include <cloudclient.h>

#include <QObject>
#include <QSet>
#include <chrono>
#include <optional>
#include <vector>

namespace mivo::relay
{

/// The relay of one session, whole: the session's records, the feed that loads and follows them
/// and the relay server that serves them, put together here and nowhere else. The main screen
/// adapts it for its view; tests, benchmarks and the soak use it as it is.
class SessionRelay : public QObject
{
    Q_OBJECT
public:

    /// `collectionPath` empty: a relay with nothing to follow.
    SessionRelay(cloud::Database& database, QString collectionPath, RelaySettings settings = {},
                 QObject* parent = nullptr);
    ~SessionRelay() override;

    const RelaySettings& settings() const { return m_settings; }
    const QString& collectionPath() const { return m_path; }

    /// Loads the session, then follows it.
    void startFeed();

    /// Which records the relay server queues for its clients when it starts.
    enum class StartAnswer {
        ResendOld, ///< every record no client has had in this relay's life
        OnlyNew,   ///< none that was in the session at this moment, arrived yet or not
        /// every record the journal does not name: what no client ever had, but none that a
        /// "No Only New" it names passes over
        Continue,
    };
    /// Keeps a journal of the records had at `place` from the server's first start on.
    void setJournalPlace(JournalPlace place) { m_journalPlace = std::move(place); }
    /// What the journal says clients had before this relay first started its server.
    struct HadBefore {
        qsizetype lines = 0; ///< records whose lines a timing application read
        /// records passed without one ("No Only New", no line to give), also those taken so far
        /// that the journal's "No Only New" passes over and "Continue" will pass
        qsizetype passed = 0;
    };
    /// None when there is no usable journal or this relay's server has started already (its own
    /// count goes on from there). Only with one can StartAnswer::Continue be given.
    std::optional<HadBefore> hadBefore() const;
    /// Starts the relay server on the settings' port. None on success, else the reason; while
    /// another copy of the program holds the session's journal, heldElsewhereText. Where no
    /// copy can keep the journal (a full disk, a read-only folder) the server starts without
    /// it, and journalNotKept() says why.
    std::optional<QString> startServer(StartAnswer answer);
    static const QString heldElsewhereText;
    void stopServer();
    /// The record at session position `position` and every later one go to the client again
    /// (see RelayServer::resendFrom); the journal no longer counts them as had until they are
    /// read again, so that a crash in between does not forget them.
    bool resendFrom(qsizetype position) { return m_server.resendFrom(position); }

    const SessionTimes& times() const { return m_times; }
    SessionFeed& feed() { return m_feed; }
    const SessionFeed& feed() const { return m_feed; }
    RelayServer& server() { return m_server; }
    const RelayServer& server() const { return m_server; }

    /// The whole session as CSV text, as it stands now.
    QByteArray csvText() const;

signals:
    /// The session's journal cannot be kept, from "Start" on (its lock or file cannot be had)
    /// or from a write that failed (`reason`, in the system's words). The relay goes on without
    /// it, and the journal is dropped where it can be: what it says would no longer hold, so
    /// after a crash "Continue" is not offered. `leftBehind`: it could not be dropped (its
    /// folder became read-only, say), and a later run may offer "Continue" from it. Told once.
    void journalNotKept(const QString& reason, bool leftBehind);

private:
    /// Fixes the cut-off of the "No Only New" in force when that can be told now, and notes it
    /// in the journal.
    void learnCutOff();
    /// Whether the "No Only New" in force passes over the record; none while that cannot be
    /// told yet.
    std::optional<bool> passedOver(const cloud::Document& record);
    bool openJournal(StartAnswer answer, qint64 validBytes);
    void journalLost(const QString& reason);
    void journalHad(qsizetype from, qsizetype to, bool withLines);
    void journalRecalled(qsizetype from, qsizetype to);
    void journalResent(qsizetype from, qsizetype to);
    /// Whether the journal this relay continued names the record (`withLine`: as one whose line
    /// a timing application read).
    bool namedInJournal(const cloud::Document& record, bool withLine = false) const;

    RelaySettings m_settings;
    QString m_path;
    SessionTimes m_times;
    RelayServer m_server;
    SessionFeed m_feed;
    LocalClocks m_clocks = LocalClocks::system();
    JournalPlace m_journalPlace;
    RelayJournal m_journal;
    /// The "No Only New" in force: answered here, or named by the journal continued.
    std::optional<OnlyNewCutOff> m_onlyNew;
    QSet<QByteArray> m_continued;      ///< records a journal named when the relay continued it
    QSet<QByteArray> m_continuedLines; ///< of them, those whose lines a client had
    enum class Journaled : quint8 { No, Passed, LineRead };
    std::vector<Journaled> m_inJournal; ///< by session position
    bool m_journalStarted = false;
    bool m_journalLost = false;
};

} // namespace mivo::relay
