/*
 * Judges a finished run and prints it. failures() compares the ledger's verdict and the run's
 * facts with what was planned and returns one reason for each check that fails, so an empty list
 * means the run passed. reportText() lays the same figures out as a Markdown table and calls
 * failures() for its last row, which keeps the printed verdict in step with the judgement. Several
 * facts use a negative number for "never set", and the checks treat that as a failure of its own.
 */
#include "report.h"

#include <QFile>
#include <QLocale>

#include <algorithm>

namespace mivo::soak
{

namespace
{

// Groups digits the English way whatever the machine's locale: 12345 becomes 12,345.
QString n(qint64 value)
{
    return QLocale(QLocale::English).toString(value);
}

// A negative time means nothing was measured and prints as a dash. Below 10000 the value stays in
// milliseconds; from there on it turns to seconds, so 12345 prints as 12.3 s.
QString ms(qint64 value)
{
    if (value < 0)
        return QStringLiteral("-");
    return value < 10000 ? QStringLiteral("%1 ms").arg(value)
                         : QStringLiteral("%1 s").arg(double(value) / 1000.0, 0, 'f', 1);
}

// A negative size means it could not be read. Otherwise 51200 KiB prints as 50.0 MiB.
QString mib(qint64 kib)
{
    return kib < 0 ? QStringLiteral("?") : QStringLiteral("%1 MiB").arg(kib / 1024.0, 0, 'f', 1);
}

// Gives a titled list for below the table, or nothing at all when there are no items. The title
// carries the full count but at most 40 items are written: 45 items give 40 lines and "... and 5
// more".
QString named(const QString& title, const QStringList& items)
{
    if (items.isEmpty())
        return {};
    constexpr int shown = 40;
    QString text = QStringLiteral("\n%1 (%2):\n").arg(title).arg(items.size());
    for (qsizetype i = 0; i < std::min<qsizetype>(items.size(), shown); ++i)
        text += QStringLiteral("- ") + items.at(i) + u'\n';
    if (items.size() > shown)
        text += QStringLiteral("- ... and %1 more\n").arg(items.size() - shown);
    return text;
}

} // namespace

// Asks for half the renewals that fit into the race, but at least one: 600 s at a renewal every 5
// s gives 120, so 60 are wanted. An unset period gives 0 here, and failures() reports it
// separately.
int RunFacts::renewalsWanted() const
{
    return renewalSeconds > 0 ? std::max(1, durationSeconds / renewalSeconds / 2) : 0;
}

// Finds the longest gap between acknowledgements, counting the stretch before the first and the
// one after the last. In a 10 s race with times 2000, 3000 and 9000 the gaps are 2000, 1000, 6000
// and 1000, so the result is 6000. With no times it is the whole race.
qint64 RunFacts::longestSilenceMs() const
{
    // Works on a sorted copy, since the gaps only make sense in time order.
    QList<qint64> at = acknowledgedAt;
    std::sort(at.begin(), at.end());
    const qint64 end = qint64(durationSeconds) * 1000;
    qint64 previous = 0;
    qint64 longest = 0;
    for (qint64 t : at) {
        // Later acknowledgements lie outside the race. The list is sorted, so none after this one
        // can count either.
        if (t > end)
            break;
        longest = std::max(longest, t - previous);
        // Keeps the start of the race as the floor: a time below 0 must not lengthen the next gap.
        previous = std::max(previous, t);
    }
    return std::max(longest, end - previous);
}

// The checks run on after a failure, so one run can give several reasons. main takes its exit code
// from whether this list is empty.
QStringList failures(const Verdict& v, const RunFacts& f)
{
    QStringList why;
    const auto count = [&](qsizetype n, const QString& what) {
        if (n > 0)
            why << QStringLiteral("%1 %2").arg(n).arg(what);
    };
    count(v.lost.size(), QStringLiteral("lost"));
    count(v.repeated.size(), QStringLiteral("repeated"));
    count(v.stray.size(), QStringLiteral("stray"));
    count(v.outOfOrder.size(), QStringLiteral("out of order"));
    // The negative case has to come first: two counts left at -1 would be equal and pass the
    // comparison below.
    if (f.sentCount < 0 || f.recordsTaken < 0)
        why << QStringLiteral("the relay's counts at the end were never taken");
    else if (f.sentCount != f.recordsTaken)
        why << QStringLiteral("sentCount %1 is not the %2 records taken")
                   .arg(f.sentCount)
                   .arg(f.recordsTaken);
    if (!f.drained)
        why << QStringLiteral("not drained: at the end, not everything acknowledged was taken "
                              "and had");

    // The race happened as planned.
    if (f.durationSeconds <= 0)
        why << QStringLiteral("the race's length was never set");
    if (f.renewalSeconds <= 0)
        why << QStringLiteral("the renewal period was never set");
    // Needed besides the two checks below, because 0 cuts is not fewer than -1 planned and an
    // unplanned run would slip through them.
    if (f.plannedCuts < 0 || f.plannedStops < 0)
        why << QStringLiteral("the faults were never planned");
    // Only a shortfall fails; more cuts than planned are accepted.
    if (f.proxyCuts < f.plannedCuts)
        why << QStringLiteral("%1 of %2 planned connection cuts").arg(f.proxyCuts).arg(f.plannedCuts);
    if (f.emulatorStops.size() < f.plannedStops)
        why << QStringLiteral("%1 of %2 planned emulator stops")
                   .arg(f.emulatorStops.size())
                   .arg(f.plannedStops);
    // A stop is in the list whether or not the emulator answered again, so the number of stops
    // alone does not prove a recovery.
    const auto back = std::count_if(f.emulatorStops.begin(), f.emulatorStops.end(),
                                    [](const EmulatorStop& s) { return s.cameBack; });
    if (back < f.emulatorStops.size())
        why << QStringLiteral("the emulator did not come back after %1 of its %2 stops")
                   .arg(f.emulatorStops.size() - back)
                   .arg(f.emulatorStops.size());
    if (f.renewals < f.renewalsWanted())
        why << QStringLiteral("%1 renewals, at least %2 wanted").arg(f.renewals).arg(f.renewalsWanted());
    if (f.clientsLeft < 1)
        why << QStringLiteral("no client left and came back");
    if (f.secondClients < 1)
        why << QStringLiteral("no second client took over");

    // The writer wrote all through the race, to the end, and the books hold what it says.
    if (f.acknowledgedAt.isEmpty())
        why << QStringLiteral("no record acknowledged during the race");
    else if (f.longestSilenceMs() > f.longestSilenceAllowedMs)
        why << QStringLiteral("no record acknowledged for %1 of the race (at most %2 allowed)")
                   .arg(ms(f.longestSilenceMs()), ms(f.longestSilenceAllowedMs));
    if (!f.writerEndedEarly.isEmpty())
        why << QStringLiteral("the writer ended early: ") + f.writerEndedEarly;
    // Without the writer's counts there is nothing to compare, so this gives one plain reason
    // instead of mismatches against a negative number.
    if (f.writerAcknowledged < 0) {
        why << QStringLiteral("the writer never gave its counts");
    } else {
        // Records that give a line and those that give none together make up all the acknowledged
        // ones, which is what the writer counts.
        if (f.writerAcknowledged != v.expected + v.noLine)
            why << QStringLiteral("the writer counts %1 acknowledged, the books %2")
                       .arg(f.writerAcknowledged)
                       .arg(v.expected + v.noLine);
        if (f.writerFailed < 0)
            why << QStringLiteral("the writer never gave its count of failed writes");
        else if (f.writerFailed != f.failedWrites)
            why << QStringLiteral("the writer counts %1 failed writes, the books %2")
                       .arg(f.writerFailed)
                       .arg(f.failedWrites);
    }
    count(f.unreadableReports.size(), QStringLiteral("unreadable reports of the writer"));
    return why;
}

// Reads this process's resident memory from Linux's /proc. Where that file can't be opened or has
// no such entry the result is -1, which mib() prints as a question mark.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Reads the file whole, because files under /proc report a size of 0. From "VmRSS:   51200
    // kB", mid(6) drops the label, trimming leaves "51200 kB" and the first word gives 51200.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QString reportText(const Verdict& v, const RunFacts& f)
{
    // Both lists get one entry per stop in the same order; the downtimes go into the row on
    // emulator stops, the writer's pauses into the row on exclusions.
    QStringList stops;
    QStringList pauses;
    for (const EmulatorStop& s : f.emulatorStops) {
        stops << QStringLiteral("%1 down, follow stream gave up %2x")
                     .arg(ms(s.downMs))
                     .arg(s.listenGaveUp);
        pauses << ms(s.writerPausedMs);
    }
    // Equal counts are not enough: both may still be -1, and the row must then not show an equals
    // sign.
    const bool sentOk = f.sentCount >= 0 && f.sentCount == f.recordsTaken;
    QString t;
    t += QStringLiteral("| Check | Result |\n|---|---|\n");
    auto row = [&](const QString& a, const QString& b) {
        t += QStringLiteral("| ") + a + QStringLiteral(" | ") + b + QStringLiteral(" |\n");
    };
    row(QStringLiteral("Run"),
        QStringLiteral("%1 s of writing at %2 records/s on average, in bursts and pauses, from %3; "
                       "%4 records in the session before the relay started")
            .arg(f.durationSeconds)
            .arg(f.rate)
            .arg(f.started)
            .arg(f.seeded));
    row(QStringLiteral("Records acknowledged"),
        QStringLiteral("%1: %2 give a line, %3 give none (msgCmd 1, or a time written as text)")
            .arg(n(v.expected + v.noLine), n(v.expected), n(v.noLine)));
    row(QStringLiteral("Received exactly once, across all clients"),
        QStringLiteral("%1 of %2").arg(n(v.exactlyOnce), n(v.expected)));
    row(QStringLiteral("**Lost**"), n(v.lost.size()));
    row(QStringLiteral("**Repeated**"), n(v.repeated.size()));
    row(QStringLiteral("**Stray** (anything else received)"), n(v.stray.size()));
    row(QStringLiteral("In the order taken"),
        v.outOfOrder.isEmpty()
            ? QStringLiteral("yes")
            : QStringLiteral("**no**: %1 lines out of order").arg(v.outOfOrder.size()));
    row(QStringLiteral("sentCount = records had"),
        QStringLiteral("%1 %2 %3 records taken%4; %5 lines received")
            .arg(n(f.sentCount), sentOk ? QStringLiteral("=") : QStringLiteral("**!=**"),
                 n(f.recordsTaken),
                 f.drained ? QStringLiteral(", all had")
                           : QStringLiteral(" (**not drained** at the end)"),
                 n(v.linesReceived)));
    row(QStringLiteral("Memory (resident, the relay's process)"),
        QStringLiteral("%1 after %2 s (%3 records) -> %4 at the end (%5 records)")
            .arg(mib(f.rssEarlyKiB))
            .arg(f.earlySeconds)
            .arg(n(f.recordsEarly), mib(f.rssEndKiB), n(f.recordsTaken)));
    // Leaves out the lines held up by an outage, which the next row includes. If no line was
    // counted, the -1 values print as dashes.
    row(QStringLiteral("Longest write-to-line outside the outages"),
        QStringLiteral("%1 (median %2, 99th percentile %3; %4 lines)")
            .arg(ms(v.latencyMax), ms(v.latencyMedian), ms(v.latencyP99), n(v.latencyCounted)));
    row(QStringLiteral("Longest write-to-line overall"),
        QStringLiteral("%1 (%2 lines held up by an outage: the feed reconnecting, the emulator "
                       "down or no client connected)")
            .arg(ms(v.latencyMaxAll), n(v.latencyExcluded)));
    row(QStringLiteral("Firestore connection cuts (loopback proxy)"),
        QStringLiteral("%1 of %2 planned").arg(f.proxyCuts).arg(f.plannedCuts));
    row(QStringLiteral("Emulator stops"),
        QStringLiteral("%1 of %2 planned%3")
            .arg(f.emulatorStops.size())
            .arg(f.plannedStops)
            .arg(stops.isEmpty() ? QString() : QStringLiteral(": ") + stops.join(u"; ")));
    row(QStringLiteral("Renewals"),
        QStringLiteral("%1 (every %2 s; at least %3 wanted)")
            .arg(f.renewals)
            .arg(f.renewalSeconds)
            .arg(f.renewalsWanted()));
    row(QStringLiteral("Client churn"),
        QStringLiteral("%1 client connections; %2 times a client left and another came later, "
                       "%3 times a second one took over (at least one of each wanted)")
            .arg(f.clientsConnected)
            .arg(f.clientsLeft)
            .arg(f.secondClients));
    row(QStringLiteral("Other faults"),
        QStringLiteral("%1 feed interruptions; %2 changes and %3 deletions of relayed records")
            .arg(f.feedInterruptions)
            .arg(f.changes)
            .arg(f.deletions));
    // The reason for an early end is free text. Passing all values in a single arg() call fills
    // the places in one pass, so a percent sign and digit inside that text is not taken for a
    // place.
    row(QStringLiteral("The writer"),
        QStringLiteral("%1; by its own count %2 acknowledged and %3 failed (the books: %4 and "
                       "%5); longest stretch of the race without an acknowledgement %6 (at most "
                       "%7); %8 unreadable reports")
            .arg(f.writerEndedEarly.isEmpty() ? QStringLiteral("ran to the end")
                                              : QStringLiteral("**ended early**: ") +
                                                    f.writerEndedEarly,
                 f.writerAcknowledged < 0 ? QStringLiteral("?") : n(f.writerAcknowledged),
                 f.writerFailed < 0 ? QStringLiteral("?") : n(f.writerFailed),
                 n(v.expected + v.noLine), n(f.failedWrites),
                 f.acknowledgedAt.isEmpty() ? QStringLiteral("the whole race")
                                            : ms(f.longestSilenceMs()),
                 ms(f.longestSilenceAllowedMs), n(f.unreadableReports.size())));
    // These figures are given for the reader. Of them, only the count of failed writes also enters
    // the verdict, where it must match the writer's own.
    row(QStringLiteral("Excluded"),
        QStringLiteral("no write while the emulator was down: the emulator forgets its data when "
                       "stopped, so the writer pauses from the drain before each stop until it "
                       "answers again (%1), like a timing service waiting for the cloud; "
                       "%2 failed writes (not acknowledged, not expected); %3 failed edits; "
                       "%4 lines of failed writes received; %5 records taken but never "
                       "acknowledged")
            .arg(pauses.isEmpty() ? QStringLiteral("no stop") : pauses.join(u", "))
            .arg(f.failedWrites)
            .arg(f.failedEdits)
            .arg(v.unacknowledged.size())
            .arg(f.takenUnacknowledged));
    const QStringList failed = failures(v, f);
    row(QStringLiteral("**Verdict**"),
        failed.isEmpty() ? QStringLiteral("**PASS**")
                         : QStringLiteral("**FAIL**: ") + failed.join(QStringLiteral("; ")));

    // Empty lists add nothing here. Lines of failed writes can appear even below a passing
    // verdict, since failures() does not look at them.
    t += named(QStringLiteral("Lost lines"), v.lost);
    t += named(QStringLiteral("Repeated lines"), v.repeated);
    t += named(QStringLiteral("Stray lines"), v.stray);
    t += named(QStringLiteral("Out of order"), v.outOfOrder);
    t += named(QStringLiteral("Lines of failed writes"), v.unacknowledged);
    t += named(QStringLiteral("Unreadable reports of the writer"), f.unreadableReports);
    return t;
}

} // namespace mivo::soak
