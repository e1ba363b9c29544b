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
};

/// What happened during a run, beside the books.
struct RunFacts {
    int durationSeconds = 0;
    double rate = 0;
    int renewalSeconds = 0;
    QString started;
    int seeded = 0;
    qint64 failedWrites = 0;
    int proxyCuts = 0;
    QList<EmulatorStop> emulatorStops;
    int clientsConnected = 0;
    int secondClients = 0;
    int changes = 0;
    int deletions = 0;
    int failedEdits = 0;
    int renewals = 0;
    int feedInterruptions = 0;
    bool drained = false; ///< at the end, everything acknowledged was taken and handed on
    qint64 sentCount = -1;
    qint64 recordsTaken = -1;
    qint64 takenUnacknowledged = 0;
    int earlySeconds = 0;
    qint64 rssEarlyKiB = -1;
    qint64 recordsEarly = 0;
    qint64 rssEndKiB = -1;
    bool passed(const Verdict& v) const { return v.passed() && sentCount == recordsTaken; }
};

/// The run's outcome as a Markdown table, then the named problems, if any.
QString reportText(const Verdict& verdict, const RunFacts& facts);

/// This process's resident memory in KiB, -1 where unknown.
qint64 residentKiB();

} // namespace mivo::soak
