#include "sessionrelay.h"

#include "csvexport.h"

#include <QDateTime>

namespace mivo::relay
{

SessionRelay::SessionRelay(cloud::Database& database, QString collectionPath,
                           RelaySettings settings, QObject* parent)
    : QObject(parent), m_settings(settings), m_path(std::move(collectionPath)), m_server(m_times),
      m_feed(database, m_times, m_settings)
{
    // Records waiting to be judged old or new go on once that can be told.
    connect(&m_feed, &SessionFeed::serviceTimeHeard, &m_server, &RelayServer::handOnWaiting);
    connect(&m_feed, &SessionFeed::stateChanged, &m_server, &RelayServer::handOnWaiting);
    connect(&m_server, &RelayServer::handedOn, this, &SessionRelay::journalHandedOn);
}

// The server goes first: its clients are closed before the records stop coming.
SessionRelay::~SessionRelay()
{
    m_server.stop();
    m_feed.stop();
    m_journal.close();
}

void SessionRelay::startFeed()
{
    m_feed.start(m_path);
}

std::optional<SessionRelay::HandedOnBefore> SessionRelay::handedOnBefore() const
{
    // Once this relay has started, what went before is in its own count.
    if (m_journalStarted)
        return std::nullopt;
    if (const std::optional<JournalContents> contents = RelayJournal::read(m_journalPlace))
        return HandedOnBefore{contents->linesHad.size(),
                              contents->records.size() - contents->linesHad.size()};
    return std::nullopt;
}

std::optional<QString> SessionRelay::startServer(StartAnswer answer)
{
    if (m_server.isListening())
        return std::nullopt;
    std::optional<JournalContents> before;
    if (answer == StartAnswer::Continue && !m_journalStarted) {
        before = RelayJournal::read(m_journalPlace);
        if (!before)
            return QStringLiteral("the record of what was sent before cannot be read");
    }
    if (std::optional<QString> failure = m_server.start(m_settings.port))
        return failure;
    if (!m_journalStarted && m_journalPlace.isSet()) {
        m_journalStarted = true;
        m_continued = before ? std::move(before->records) : QSet<QByteArray>();
        m_continuedLines = before ? std::move(before->linesHad) : QSet<QByteArray>();
        openJournal(answer, before ? before->validBytes : 0);
    }
    // What a continued journal names stays had for the relay's life: for "Yes", the records
    // whose lines went; for "Continue", also those passed without them.
    const auto hadBefore = [this](const cloud::Document& record) -> std::optional<bool> {
        return this->hadBefore(record);
    };
    const auto hadLineBefore = [this](const cloud::Document& record) -> std::optional<bool> {
        return this->hadBefore(record, true);
    };
    switch (answer) {
    case StartAnswer::ResendOld:
        m_server.setOldRecords(m_continuedLines.isEmpty() ? RelayServer::OldRecords()
                                                          : hadLineBefore);
        break;
    case StartAnswer::OnlyNew:
        judgeOnlyNew();
        break;
    case StartAnswer::Continue:
        m_server.setOldRecords(hadBefore);
        break;
    }
    return std::nullopt;
}

void SessionRelay::judgeOnlyNew()
{
    // Only new: nothing that was in the session at this moment, also what has not arrived yet
    // (a load under way, records held while the listen catches up, pages to come), judged by
    // when the service created each record, against the moment of the answer on the service's
    // clock. Of that clock only a lower bound is known, so a record is old only when it was
    // surely created before the answer: a few old ones may go, no new one is held back. Until
    // the service has told its time (or the feed is live without it) records wait.
    m_server.skipBacklog();
    const qint64 answeredAt = ServerClock::localNow();
    const SessionFeed& feed = m_feed;
    m_server.setOldRecords(
        [&feed, answeredAt](const cloud::Document& record) -> std::optional<bool> {
            const ServerClock& clock = feed.serverClock();
            if (!clock.heardNow() && feed.state() != SessionFeed::State::Live)
                return std::nullopt;
            const std::optional<qint64> ahead = clock.aheadAtLeast();
            return record.createTime >= 0 && ahead && record.createTime <= answeredAt + *ahead;
        });
}

void SessionRelay::openJournal(StartAnswer answer, qint64 validBytes)
{
    m_journal.open(m_journalPlace, answer != StartAnswer::Continue, validBytes);
}

bool SessionRelay::hadBefore(const cloud::Document& record, bool withLine) const
{
    const QByteArray key = RelayJournal::recordKey(documentId(record), record.createTime);
    return (withLine ? m_continuedLines : m_continued).contains(key);
}

// Each record goes into the journal when its line has reached the client's side, or when it
// was passed without one; once more only when a record passed has its line sent after all
// ("Resend from here").
void SessionRelay::journalHandedOn(qsizetype from, qsizetype to, bool withLines)
{
    if (!m_journal.isOpen())
        return;
    if (m_inJournal.size() < size_t(to))
        m_inJournal.resize(size_t(m_times.size()), Journaled::No);
    for (qsizetype position = from; position < to; ++position) {
        const TimeRecord& record = m_times.at(position);
        const bool lineSent = withLines && !record.line.isEmpty();
        Journaled& journaled = m_inJournal[size_t(position)];
        if (journaled == Journaled::LineSent || (journaled == Journaled::Passed && !lineSent))
            continue;
        journaled = lineSent ? Journaled::LineSent : Journaled::Passed;
        if (!hadBefore(record.document, lineSent))
            m_journal.append(documentId(record.document), record.document.createTime, lineSent);
    }
    // Into the system at once: a crash of the program then loses nothing of it, only a power
    // cut can, up to the last sync.
    m_journal.flush();
}

void SessionRelay::stopServer()
{
    m_server.stop();
}

QByteArray SessionRelay::csvText() const
{
    return relay::csvText(m_times.records());
}

} // namespace mivo::relay
