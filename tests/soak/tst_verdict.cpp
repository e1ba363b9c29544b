// The soak's verdict passes only a run that did what it set out to do: the books agree, every
// planned fault happened and the writer wrote all through the race. Each row breaks one thing
// in a run that passes and expects the verdict to fail, naming it.

#include "report.h"

#include <QTest>
#include <algorithm>
#include <functional>

using namespace mivo::soak;

namespace
{

using Change = std::function<void(Verdict&, RunFacts&)>;

// A minute's run that passed: 1,000 records, one every 60 ms of the race.
void passingRun(Verdict& v, RunFacts& f)
{
    // The numbers must agree with one another, as each row in failedRun_data() may upset just one
    // of them: 950 lines and 50 records without a line make the 1000 that the writer, the relay
    // and the acknowledgement times show below.
    v.expected = 950;
    v.exactlyOnce = 950;
    v.noLine = 50;
    f.durationSeconds = 60;
    f.renewalSeconds = 5;
    f.plannedCuts = 2;
    f.proxyCuts = 2;
    f.plannedStops = 1;
    EmulatorStop stop;
    stop.cameBack = true;
    f.emulatorStops = {stop};
    f.renewals = 11;
    f.clientsConnected = 9;
    f.clientsLeft = 6;
    f.secondClients = 2;
    // 60000 / 60 gives 1000 entries, the last one exactly at the end of the race, so no gap is
    // longer than 60 ms.
    for (qint64 t = 60; t <= 60000; t += 60)
        f.acknowledgedAt.append(t);
    f.writerAcknowledged = 1000;
    // Failed writes do not fail a run by themselves; the writer's count and the run's own count
    // have to match.
    f.writerFailed = 3;
    f.failedWrites = 3;
    f.sentCount = 1000;
    f.recordsTaken = 1000;
    f.drained = true;
}

} // namespace

// The test table stores its values as meta types, so a column of functions needs this declaration.
Q_DECLARE_METATYPE(Change)

class TestVerdict : public QObject
{
    Q_OBJECT
private slots:
    void passingRunPasses();
    void nothingRecordedFails();
    void failedRun_data();
    void failedRun();
};

void TestVerdict::passingRunPasses()
{
    Verdict v;
    RunFacts f;
    passingRun(v, f);
    QCOMPARE(failures(v, f), QStringList());
    QVERIFY(reportText(v, f).contains(u"| **Verdict** | **PASS** |"));
}

// A run that set none of its facts: each fact the verdict is judged by fails it, though
// unset counts are alike.
void TestVerdict::nothingRecordedFails()
{
    const QStringList why = failures(Verdict(), RunFacts());
    // Each text is the beginning of a reason, since the full wording may go on. Further reasons
    // are allowed here, unlike in failedRun().
    for (const char* reason :
         {"the relay's counts at the end were never taken", "not drained", "the race's length",
          "the renewal period", "the faults were never planned", "no client left",
          "no second client", "no record acknowledged", "the writer never gave its counts"}) {
        const bool named = std::any_of(why.begin(), why.end(), [&](const QString& w) {
            return w.startsWith(QLatin1String(reason));
        });
        QVERIFY2(named, qPrintable(QStringLiteral("%1 not in: %2")
                                       .arg(QLatin1String(reason), why.join(u"; "))));
    }
    // Checks just the start of the verdict cell, because which reason comes first is not the point
    // here.
    QVERIFY(reportText(Verdict(), RunFacts()).contains(u"| **Verdict** | **FAIL**: "));
}

void TestVerdict::failedRun_data()
{
    // Each row holds a function that spoils the passing run, and the beginning of the single
    // reason expected from it.
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a record lost") << Change([](Verdict& v, RunFacts&) {
        v.lost << QStringLiteral("inSqn 7");
        // Keeps the sum right: 949 had once and 1 lost are still the 950 expected.
        --v.exactlyOnce;
    }) << QStringLiteral("1 lost");
    QTest::newRow("a record repeated")
        << Change([](Verdict& v, RunFacts&) { v.repeated << QStringLiteral("inSqn 7"); })
        << QStringLiteral("1 repeated");
    QTest::newRow("a stray line")
        << Change([](Verdict& v, RunFacts&) { v.stray << QStringLiteral("TN 99999"); })
        << QStringLiteral("1 stray");
    QTest::newRow("lines out of order") << Change([](Verdict& v, RunFacts&) {
        v.outOfOrder << QStringLiteral("inSqn 8") << QStringLiteral("inSqn 7");
    }) << QStringLiteral("2 out of order");
    // One less than the 1000 records taken, while the books themselves still agree.
    QTest::newRow("not everything taken was had")
        << Change([](Verdict&, RunFacts& f) { f.sentCount = 999; }) << QStringLiteral("sentCount");
    QTest::newRow("not drained at the end")
        << Change([](Verdict&, RunFacts& f) { f.drained = false; }) << QStringLiteral("not drained");

    // A fact the run never set fails it, whatever it would be compared with.
    QTest::newRow("the sent count unset") << Change([](Verdict&, RunFacts& f) {
        // Taken from a fresh RunFacts instead of written as -1, so that the row follows the
        // default if that changes.
        f.sentCount = RunFacts().sentCount;
    }) << QStringLiteral("the relay's counts at the end were never taken");
    QTest::newRow("the records taken unset") << Change([](Verdict&, RunFacts& f) {
        f.recordsTaken = RunFacts().recordsTaken;
    }) << QStringLiteral("the relay's counts at the end were never taken");
    // Both are then -1 and equal, so a comparison of the two alone would let this run pass.
    QTest::newRow("both counts unset, alike") << Change([](Verdict&, RunFacts& f) {
        f.sentCount = RunFacts().sentCount;
        f.recordsTaken = RunFacts().recordsTaken;
    }) << QStringLiteral("the relay's counts at the end were never taken");
    QTest::newRow("the cuts never planned")
        << Change([](Verdict&, RunFacts& f) { f.plannedCuts = RunFacts().plannedCuts; })
        << QStringLiteral("the faults were never planned");
    QTest::newRow("the stops never planned")
        << Change([](Verdict&, RunFacts& f) { f.plannedStops = RunFacts().plannedStops; })
        << QStringLiteral("the faults were never planned");
    // The length also bears on the silence and on the renewals wanted, yet failedRun() accepts one
    // reason, so an unset length must not bring others with it.
    QTest::newRow("the race's length unset")
        << Change([](Verdict&, RunFacts& f) { f.durationSeconds = RunFacts().durationSeconds; })
        << QStringLiteral("the race's length was never set");
    QTest::newRow("the renewal period unset")
        << Change([](Verdict&, RunFacts& f) { f.renewalSeconds = RunFacts().renewalSeconds; })
        << QStringLiteral("the renewal period was never set");
    // This count has a reason of its own, apart from the one for the acknowledged count further
    // down.
    QTest::newRow("the writer's failed count unset")
        << Change([](Verdict&, RunFacts& f) { f.writerFailed = RunFacts().writerFailed; })
        << QStringLiteral("the writer never gave its count of failed writes");

    QTest::newRow("a planned cut did not happen")
        << Change([](Verdict&, RunFacts& f) { f.proxyCuts = 1; })
        << QStringLiteral("1 of 2 planned connection cuts");
    // Clearing the list takes away the stop itself; the next row keeps the stop but has the
    // emulator stay away, which is a different reason.
    QTest::newRow("a planned emulator stop did not happen")
        << Change([](Verdict&, RunFacts& f) { f.emulatorStops.clear(); })
        << QStringLiteral("0 of 1 planned emulator stops");
    QTest::newRow("the emulator did not come back")
        << Change([](Verdict&, RunFacts& f) { f.emulatorStops[0].cameBack = false; })
        << QStringLiteral("the emulator did not come back after 1 of its 1 stops");
    // 60 s with a renewal every 5 s would give 12; half of that, 6, is wanted. The passing run has
    // 11.
    QTest::newRow("no renewal") << Change([](Verdict&, RunFacts& f) { f.renewals = 0; })
                                << QStringLiteral("0 renewals, at least 6 wanted");
    QTest::newRow("no client left and came back")
        << Change([](Verdict&, RunFacts& f) { f.clientsLeft = 0; })
        << QStringLiteral("no client left");
    QTest::newRow("no second client took over")
        << Change([](Verdict&, RunFacts& f) { f.secondClients = 0; })
        << QStringLiteral("no second client");

    QTest::newRow("the writer ended early") << Change([](Verdict&, RunFacts& f) {
        f.writerEndedEarly = QStringLiteral("exit code 1, 31 s into the run");
    }) << QStringLiteral("the writer ended early: exit code 1");
    // The first 500 times remain, the last of them at 30 000 ms, so the silence runs from there to
    // the end at 60 s. That is over the 15 s allowed. The totals stay at 1000, so only the times
    // give it away.
    QTest::newRow("the writer stopped writing at half time") << Change([](Verdict&, RunFacts& f) {
        f.acknowledgedAt.erase(f.acknowledgedAt.begin() + 500, f.acknowledgedAt.end());
    }) << QStringLiteral("no record acknowledged for 30.0 s");
    // The first time left is the 301st, 301 x 60 = 18 060 ms, shown as 18.1 s. The silence from
    // the start of the race counts like one between two records.
    QTest::newRow("the writer began late") << Change([](Verdict&, RunFacts& f) {
        f.acknowledgedAt.erase(f.acknowledgedAt.begin(), f.acknowledgedAt.begin() + 300);
    }) << QStringLiteral("no record acknowledged for 18.1 s");
    // With no times at all there is no stretch to name, so the reason has its own wording.
    QTest::newRow("nothing acknowledged during the race")
        << Change([](Verdict&, RunFacts& f) { f.acknowledgedAt.clear(); })
        << QStringLiteral("no record acknowledged during the race");
    QTest::newRow("the writer never gave its counts")
        << Change([](Verdict&, RunFacts& f) { f.writerAcknowledged = -1; })
        << QStringLiteral("the writer never gave its counts");
    // The writer's total is held against the books' 1000. One more means that an acknowledgement
    // was sent but never entered.
    QTest::newRow("the writer acknowledged more than the books hold")
        << Change([](Verdict&, RunFacts& f) { f.writerAcknowledged = 1001; })
        << QStringLiteral("the writer counts 1001 acknowledged, the books 1000");
    // The writer's 4 stands against the 3 in failedWrites, which the run counts itself from the
    // failures reported to it.
    QTest::newRow("the writer failed more writes than the books hold")
        << Change([](Verdict&, RunFacts& f) { f.writerFailed = 4; })
        << QStringLiteral("the writer counts 4 failed writes, the books 3");
    // What the report says does not matter here; one entry in the list is enough to fail the run.
    QTest::newRow("an acknowledgement that did not parse") << Change([](Verdict&, RunFacts& f) {
        f.unreadableReports << QStringLiteral("{\"ev\":\"ack\",\"id\":\"x\"}");
    }) << QStringLiteral("1 unreadable reports of the writer");
}

void TestVerdict::failedRun()
{
    QFETCH(Change, change);
    QFETCH(QString, reason);
    Verdict v;
    RunFacts f;
    // Always starts from the run that passes, so whatever fails comes from the row's change.
    passingRun(v, f);
    change(v, f);
    const QStringList why = failures(v, f);
    // Exactly one reason: a change that set off a second check would show that the checks are not
    // independent, or that the passing run does not hold together.
    QCOMPARE(why.size(), 1);
    QVERIFY2(why.first().startsWith(reason), qPrintable(why.first()));
    // The report must give the same reason in full right after FAIL, not just the beginning
    // compared above.
    QVERIFY2(reportText(v, f).contains(QStringLiteral("| **Verdict** | **FAIL**: ") + why.first()),
             qPrintable(reportText(v, f)));
}

QTEST_GUILESS_MAIN(TestVerdict)
#include "tst_verdict.moc"
