#pragma once

#include "ledger.h"

#include <QList>
#include <QString>

namespace mivo::soak
{

/// One planned stop of the Firestore emulator.
struct EmulatorStop {
    qint64 downMs = 0;         ///< from the stop until it answered again
    qint64 writerPausedMs = 0; ///< the writer's pause around it
    int listenGaveUp = 0;      ///< follow streams that gave up meanwhile
    bool drained = true;       ///< every acknowledged record was taken before the stop
    bool cameBack = false;     ///< it started again and answered
};

/// What happened during a run, beside the books, and what was planned to happen. A fact the run
/// never set keeps its default, which the verdict never takes for a pass.
struct RunFacts {
    int durationSeconds = 0;
    double rate = 0;
    int renewalSeconds = 0;
    QString started;
    int seeded = 0;
    qint64 failedWrites = 0;

    // The faults: planned, and what happened.
    int plannedCuts = -1; ///< -1: never planned
    int plannedStops = -1;
    int proxyCuts = 0;
    QList<EmulatorStop> emulatorStops;
    int clientsConnected = 0;
    int clientsLeft = 0;   ///< a client left on its own and another connected later
    int secondClients = 0; ///< a client connected while another was connected
    int changes = 0;
    int deletions = 0;
    int failedEdits = 0;
    int renewals = 0;
    int feedInterruptions = 0;

    // The writer.
    /// When each record of the race was acknowledged, on the race's clock (ms from its start,
    /// the writer's pauses for the emulator stops left out).
    QList<qint64> acknowledgedAt;
    qint64 longestSilenceAllowedMs = 15000; ///< without an acknowledgement, within the race
    qint64 writerAcknowledged = -1;         ///< its own counts when it stopped; -1: never said
    qint64 writerFailed = -1;
    QString writerEndedEarly; ///< how it ended before it was told to stop, if it did
    QStringList unreadableReports; ///< what the writer said that could not be read

    bool drained = false; ///< at the end, everything acknowledged was taken and had
    qint64 sentCount = -1;    ///< -1: never read
    qint64 recordsTaken = -1; ///< -1: never counted
    qint64 takenUnacknowledged = 0;
    int earlySeconds = 0;
    qint64 rssEarlyKiB = -1;
    qint64 recordsEarly = 0;
    qint64 rssEndKiB = -1;

    /// Renewals wanted at least: half of one every renewal period over the race, and one.
    int renewalsWanted() const;
    /// The longest stretch of the race without an acknowledgement (from its start, between
    /// two, to its end), ms.
    qint64 longestSilenceMs() const;
};

/// Why the run failed, one reason each; empty when it passed. It passes only when the books
/// agree (nothing lost, repeated, stray or out of order; everything taken had), every
/// planned fault happened, records were acknowledged all through the race, and the writer
/// lived to the end, was understood throughout and counted what the books hold; and only when
/// every fact these are judged by was set by the run.
QStringList failures(const Verdict& verdict, const RunFacts& facts);

/// The run's outcome as a Markdown table, then the named problems, if any.
QString reportText(const Verdict& verdict, const RunFacts& facts);

/// This process's resident memory in KiB, -1 where unknown.
qint64 residentKiB();

} // namespace mivo::soak
