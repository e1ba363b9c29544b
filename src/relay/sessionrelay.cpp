#include "sessionrelay.h"

#include "csvexport.h"
#include "lines.h"

#include <algorithm>
#include <utility>

namespace mivo::relay
{

const QString SessionRelay::heldElsewhereText =
    QStringLiteral("Another copy of the program has this session open: close it first");

SessionRelay::SessionRelay(cloud::Database& database, QString collectionPath,
                           RelaySettings settings, QObject* parent)
    : QObject(parent), m_settings(settings), m_path(std::move(collectionPath)), m_server(m_times),
      m_feed(database, m_times, m_settings)
{
    // The cut-off of "No Only New" is fixed as soon as the service tells its time, and records
    // waiting to be judged old or new go on once that can be told.
    const auto learnt = [this] {
        learnCutOff();
        m_server.queueWaiting();
    };
    connect(&m_feed, &SessionFeed::serviceTimeHeard, this, learnt);
    connect(&m_feed, &SessionFeed::stateChanged, this, learnt);
    connect(&m_server, &RelayServer::had, this, &SessionRelay::journalHad);
    connect(&m_server, &RelayServer::recalled, this, &SessionRelay::journalRecalled);
    connect(&m_server, &RelayServer::resent, this, &SessionRelay::journalResent);
    connect(&m_journal, &RelayJournal::stopped, this, &SessionRelay::journalLost);
}

// The server goes first: its clients are closed before the records stop coming.
SessionRelay::~SessionRelay()
{
    m_server.closeAll(); // what the clients read until now still goes into the journal
    m_feed.stop();
    m_journal.close();
}

void SessionRelay::startFeed()
{
    m_feed.start(m_path);
}

std::optional<SessionRelay::HadBefore> SessionRelay::hadBefore() const
{
    // Once this relay has started, what went before is in its own count.
    if (m_journalStarted)
        return std::nullopt;
    const std::optional<JournalContents> contents = RelayJournal::read(m_journalPlace);
    if (!contents)
        return std::nullopt;
    HadBefore before{contents->linesHad.size(),
                          contents->records.size() - contents->linesHad.size()};
    if (contents->onlyNew) {
        OnlyNewCutOff onlyNew(contents->onlyNew->answeredAt, contents->onlyNew->cutOff);
        onlyNew.learn(m_feed.serviceClock(), m_clocks.now(),
                      m_feed.state() == SessionFeed::State::Live);
        for (const TimeRecord& record : m_times.records())
            if (onlyNew.passesOver(record.document.createTime()).value_or(false) &&
                !contents->records.contains(RelayJournal::recordKey(documentId(record.document),
                                                                    record.document.createTime())))
                ++before.passed;
    }
    return before;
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
    // A second copy of the program on the same session would relay what this one cannot
    // journal: it is not started at all. Where no copy can have the journal, the relay goes
    // on without it, as it does when the journal fails later.
    const bool journaling = !m_journalStarted && m_journalPlace.isSet();
    RelayJournal::Claim claim = RelayJournal::Claim::Taken;
    if (journaling) {
        claim = m_journal.claim(m_journalPlace);
        if (claim == RelayJournal::Claim::HeldByAnotherCopy)
            return heldElsewhereText;
    }
    if (std::optional<QString> failure = m_server.start(m_settings.port))
        return failure;
    if (journaling) {
        m_journalStarted = true;
        m_continued = before ? std::move(before->records) : QSet<QByteArray>();
        m_continuedLines = before ? std::move(before->linesHad) : QSet<QByteArray>();
        if (claim != RelayJournal::Claim::Taken ||
            !openJournal(answer, before ? before->validBytes : 0))
            journalLost(m_journal.failure());
    }
    // What a continued journal names stays had for the relay's life: for "Yes", the records
    // whose lines went; for "Continue", also those passed without them.
    const auto hadLineBefore = [this](const cloud::Document& record) -> std::optional<bool> {
        return namedInJournal(record, true);
    };
    switch (answer) {
    case StartAnswer::ResendOld:
        if (std::exchange(m_onlyNew, std::nullopt))
            m_journal.appendResendOld();
        m_server.setOldRecords(m_continuedLines.isEmpty() ? RelayServer::OldRecords()
                                                          : hadLineBefore);
        break;
    case StartAnswer::OnlyNew:
        // Only new: nothing that was in the session at this moment, also what has not arrived
        // yet (a load under way, records held while the listen catches up, pages to come),
        // judged by when the service created each record against the moment of the answer on
        // the service's clock (see OnlyNewCutOff). Until that moment can be told records wait.
        m_onlyNew.emplace(m_clocks.now(), m_feed.serviceClock());
        m_journal.appendOnlyNew(m_onlyNew->answeredAt());
        m_server.skipBacklog();
        learnCutOff();
        m_server.setOldRecords(
            [this](const cloud::Document& record) { return passedOver(record); });
        break;
    case StartAnswer::Continue:
        // The journal's "No Only New" goes on: what it passes over is passed, as it would have
        // been had the program not stopped.
        if (before && before->onlyNew)
            m_onlyNew.emplace(before->onlyNew->answeredAt, before->onlyNew->cutOff);
        learnCutOff();
        m_server.setOldRecords([this](const cloud::Document& record) -> std::optional<bool> {
            if (namedInJournal(record))
                return true;
            return passedOver(record);
        });
        break;
    }
    return std::nullopt;
}

void SessionRelay::learnCutOff()
{
    if (m_onlyNew && m_onlyNew->learn(m_feed.serviceClock(), m_clocks.now(),
                                      m_feed.state() == SessionFeed::State::Live))
        m_journal.appendCutOff(*m_onlyNew->cutOff());
}

std::optional<bool> SessionRelay::passedOver(const cloud::Document& record)
{
    if (!m_onlyNew)
        return false;
    learnCutOff();
    // A live feed that knows nothing of the service's clock (no time told, no record with an
    // update time) has nothing to go by: the record goes.
    if (!m_onlyNew->cutOff() && m_feed.state() == SessionFeed::State::Live)
        return false;
    return m_onlyNew->passesOver(record.createTime());
}

bool SessionRelay::openJournal(StartAnswer answer, qint64 validBytes)
{
    return m_journal.open(m_journalPlace, answer != StartAnswer::Continue, validBytes);
}

// A journal that stopped part way would name records had that a later recall or resend made
// unhad, or lack the answer given at this "Start": a "Continue" after a crash could then skip
// lines no timing application read. Without it, "Yes" sends them again, never loses them.
void SessionRelay::journalLost(const QString& reason)
{
    if (std::exchange(m_journalLost, true))
        return;
    // One that cannot be dropped either may lack what came last (a recall, a resend): a later
    // "Continue" would trust it.
    emit journalNotKept(reason, !RelayJournal::remove(m_journalPlace));
}

bool SessionRelay::namedInJournal(const cloud::Document& record, bool withLine) const
{
    const QByteArray key = RelayJournal::recordKey(documentId(record), record.createTime());
    return (withLine ? m_continuedLines : m_continued).contains(key);
}

// Each record goes into the journal once it is had: its line read by a timing application, or
// passed without one; once more only when a record passed has its line read after all ("Resend
// from here").
void SessionRelay::journalHad(qsizetype from, qsizetype to, bool withLines)
{
    if (!m_journal.isOpen())
        return;
    if (m_inJournal.size() < size_t(to))
        m_inJournal.resize(size_t(m_times.size()), Journaled::No);
    for (qsizetype position = from; position < to; ++position) {
        const TimeRecord& record = m_times.at(position);
        const bool lineRead = withLines && givesLine(record.document);
        Journaled& journaled = m_inJournal[size_t(position)];
        if (journaled == Journaled::LineRead || (journaled == Journaled::Passed && !lineRead))
            continue;
        journaled = lineRead ? Journaled::LineRead : Journaled::Passed;
        if (!namedInJournal(record.document, lineRead))
            m_journal.append(documentId(record.document), record.document.createTime(), lineRead);
    }
    // Into the system at once: a crash of the program then loses nothing of it, only a power
    // cut can, up to the last sync.
    m_journal.flush();
}

// A record the journal names from this run goes out of it again; what an earlier run's journal
// named stays (this run passes it as had), and goes out only with an entry of this run.
void SessionRelay::journalRecalled(qsizetype from, qsizetype to)
{
    if (!m_journal.isOpen())
        return;
    to = std::min(to, qsizetype(m_inJournal.size()));
    for (qsizetype position = from; position < to; ++position) {
        const Journaled journaled = std::exchange(m_inJournal[size_t(position)], Journaled::No);
        const cloud::Document& record = m_times.at(position).document;
        if (journaled == Journaled::No || namedInJournal(record, journaled == Journaled::LineRead))
            continue;
        m_journal.appendRecalled(documentId(record), record.createTime());
    }
    m_journal.flush();
}

// "Resend from here" makes records unhad as a recall does, whichever run's journal named them:
// they are had again, and journaled again, once read.
void SessionRelay::journalResent(qsizetype from, qsizetype to)
{
    if (!m_journal.isOpen())
        return;
    to = std::min(to, m_times.size());
    for (qsizetype position = from; position < to; ++position) {
        Journaled journaled = Journaled::No;
        if (size_t(position) < m_inJournal.size())
            journaled = std::exchange(m_inJournal[size_t(position)], Journaled::No);
        const cloud::Document& record = m_times.at(position).document;
        const QByteArray key = RelayJournal::recordKey(documentId(record), record.createTime());
        const bool namedBefore = m_continued.remove(key);
        m_continuedLines.remove(key);
        if (journaled != Journaled::No || namedBefore)
            m_journal.appendRecalled(documentId(record), record.createTime());
    }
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
