// A connection's bookkeeping without a connection: lines queued, the system's figures and the
// clock fed in step by step.

#include <server/lineledger.h>

#include <steptable.h>
#include <teststep.h>

#include <QRegularExpression>
#include <QTest>

using namespace mivo::relay;
using mivo::testsupport::stepTableFailure;
using Steps = mivo::testsupport::StepRows<>;
using namespace std::chrono_literals;

namespace
{

// Steps: "queue POSITION BYTES" (0 bytes: passed without a line), "look WRITTEN INSYSTEM UNREAD"
// (one look at the connection), "unknown" and "gone" (looks that say so), "time MS" (the clock
// moves to MS), "forget" (a resend), "truncate WRITTEN" (what the program held was dropped),
// "depart MS" (on its way out, waiting at most MS). Each answers "read ranges|told|look at MS or
// -|first unread or -": ranges "FROM-TO+" (lines read) or "FROM-TO-" (passed); told: "N" not
// reading, "S" settled.
class Drive
{
public:
    // Carries out one step and writes the ledger's answer as text. The first unread position is
    // asked for after the step, so it shows the state the step left behind.
    QString step(const QString& line)
    {
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        // A number left out reads as 0, since value() gives an empty string past the end of the
        // list.
        const auto arg = [&](int i) { return words.value(i + 1).toLongLong(); };
        // Stays empty for "time", "forget" and "truncate", which give no answer; their rows show
        // only the first unread position.
        LineLedger::Step result;
        if (verb == u"queue") {
            result = m_ledger.queued(arg(0), arg(1), now());
        } else if (verb == u"look") {
            result =
                m_ledger.look({LineLedger::Look::Kind::Counted, arg(0), arg(1), arg(2)}, now());
        } else if (verb == u"unknown" || verb == u"gone") {
            LineLedger::Look look;
            look.kind =
                verb == u"gone" ? LineLedger::Look::Kind::Gone : LineLedger::Look::Kind::Unknown;
            result = m_ledger.look(look, now());
        } else if (verb == u"time") {
            // Only the clock moves here. The ledger learns of the new time with the next event
            // that is handed now().
            m_ms = arg(0);
        } else if (verb == u"forget") {
            m_ledger.forgetUnread();
        } else if (verb == u"truncate") {
            m_ledger.truncate(arg(0));
        } else if (verb == u"depart") {
            result = m_ledger.depart(std::chrono::milliseconds(arg(0)), now());
        } else {
            // A misspelt step ends the program, so it cannot pass as one that does nothing.
            qFatal("unknown step %s", qPrintable(line));
        }
        QStringList ranges;
        // The end of a range is exclusive: "0-1+" is the line at position 0 alone.
        for (const LineLedger::Range& r : result.had)
            ranges << QStringLiteral("%1-%2%3").arg(r.from).arg(r.to).arg(
                r.withLines ? QStringLiteral("+") : QStringLiteral("-"));
        // "X" stands for an event that was refused.
        const QString told = QString(result.notReading ? QStringLiteral("N") : QString()) +
                             (result.settled ? QStringLiteral("S") : QString()) +
                             (result.refused ? QStringLiteral("X") : QString());
        // Counted from m_t0, so a row can compare it directly with the MS of its "time" steps.
        const QString lookAt =
            result.lookAt ? QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *result.lookAt - m_t0)
                                                .count())
                          : QStringLiteral("-");
        const std::optional<qsizetype> first = m_ledger.firstUnread();
        return ranges.join(u' ') + u'|' + told + u'|' + lookAt + u'|' +
               (first ? QString::number(*first) : QStringLiteral("-"));
    }

private:
    LineLedger::TimePoint now() const { return m_t0 + std::chrono::milliseconds(m_ms); }

    // The first figure is the stall timeout, after which a peer is told as not reading; the second
    // is the time to the next look, hence the 20 after a step at time 0.
    LineLedger m_ledger{1000ms, 20ms};
    // A day past the clock's epoch, so that time 0 of a row differs from a default TimePoint.
    const LineLedger::TimePoint m_t0 = LineLedger::TimePoint{} + 24h;
    qint64 m_ms = 0;
};

} // namespace

class TestLineLedger : public QObject
{
    Q_OBJECT
private slots:
    void steps_data();
    void steps();
};

void TestLineLedger::steps_data()
{
    QTest::addColumn<Steps>("steps");

    // What was read is what was written, less what is still in the system and what is unread: 30 -
    // 0 - 15 = 15 bytes. That covers the line ending at 10 but only half of the one ending at 20.
    QTest::newRow("a line counts once the application read all of it") << Steps{
        {"queue 0 10", "||20|0"},       {"queue 1 10", "||20|0"},     {"queue 2 10", "||20|0"},
        {"look 30 0 15", "0-1+||20|1"}, {"look 30 0 0", "1-3+||-|-"},
    };
    // In turn: 4 of 10 bytes written, all 10 still in the system, then 4 of them. Only the last
    // look leaves the full 10 as read.
    QTest::newRow("what is still in the program or on our side of the system is not read") << Steps{
        {"queue 0 10", "||20|0"},  {"look 4 0 0", "||20|0"},     {"look 10 10 0", "||20|0"},
        {"look 10 4 0", "||20|0"}, {"look 10 0 0", "0-1+||-|-"},
    };
    QTest::newRow("records without a line go once all before them was read") << Steps{
        {"queue 0 10", "||20|0"},
        {"queue 1 0", "||20|0"},
        {"queue 2 0", "||20|0"},
        {"queue 3 10", "||20|0"},
        {"look 20 0 10", "0-1+ 1-3-||20|3"},
        {"look 20 0 0", "3-4+||-|-"},
        {"queue 4 0", "4-5-||-|-"},
    };
    // After 20 bytes were read, the next looks work out to 0 and 5. The higher count stands until
    // a look gives 30.
    QTest::newRow("figures that lag behind each other never take back what was read") << Steps{
        {"queue 0 10", "||20|0"},     {"queue 1 10", "||20|0"},    {"look 20 0 0", "0-2+||-|-"},
        {"queue 2 10", "||20|2"},     {"look 20 10 10", "||20|2"}, {"look 30 0 25", "||20|2"},
        {"look 30 0 0", "2-3+||-|-"},
    };
    QTest::newRow("the system does not answer: nothing is concluded") << Steps{
        {"queue 0 10", "||20|0"},
        {"unknown", "||20|0"},
        {"look 10 0 0", "0-1+||-|-"},
    };
    QTest::newRow("a reset: nothing more is read, the rest is the next client's") << Steps{
        {"queue 0 10", "||20|0"}, {"queue 1 10", "||20|0"}, {"look 20 0 10", "0-1+||20|1"},
        {"gone", "||-|1"},        {"look 20 0 0", "||-|1"}, {"depart 2000", "|S|-|1"},
    };
    QTest::newRow("a peer that read part of a line when it was reset has not read it") << Steps{
        {"queue 0 10", "||20|0"},
        {"look 10 0 3", "||20|0"},
        {"gone", "||-|0"},
        {"depart 2000", "|S|-|0"},
    };
    // Truncating to 25 cuts into the third line, which ends at 30. Reading all 25 bytes therefore
    // settles the connection with position 2 still unread.
    QTest::newRow("taken over with unread lines: settles once they are read") << Steps{
        {"queue 0 10", "||20|0"},       {"queue 1 10", "||20|0"},      {"queue 2 10", "||20|0"},
        {"look 30 0 25", "||20|0"},     {"truncate 25", "||-|0"},      {"depart 2000", "||20|0"},
        {"look 25 0 15", "0-1+||20|1"}, {"look 25 0 0", "1-2+|S|-|2"},
    };
    // At 1990 the next look would be due at 2010 but is brought forward to the end of the wait at
    // 2000. The stall timeout has passed by then too, yet no "N" is told on the way out.
    QTest::newRow("taken over from one that does not read: settles when the wait is over") << Steps{
        {"queue 0 10", "||20|0"},     {"depart 2000", "||20|0"}, {"time 1990", "||-|0"},
        {"look 10 0 10", "||2000|0"}, {"time 2000", "||-|0"},    {"look 10 0 10", "|S|-|0"},
        {"look 10 0 0", "|X|-|0"}, // settled: what it reads now is no longer counted
    };
    // At 850 the 500 ms are over, but bytes were still going down, so it goes on. At 1000 it
    // settles only 150 ms after the last progress, because the stall timeout caps the whole wait.
    QTest::newRow("on its way out, a reader is given the time it needs, to the stall timeout")
        << Steps{
               {"queue 0 10", "||20|0"}, {"queue 1 10", "||20|0"},
               {"queue 2 10", "||20|0"}, {"depart 500", "||20|0"},
               {"time 400", "||-|0"},    {"look 30 0 20", "0-1+||420|1"},
               {"time 850", "||-|1"},    {"look 30 0 10", "1-2+||870|2"},
               {"time 1000", "||-|2"},   {"look 30 0 10", "|S|-|2"},
           };
    // The time runs from the queueing at 0, not from the first look at 500: 999 is too early and
    // 1000 is told. The look at 1500 does not tell it again.
    QTest::newRow("not reading: unread bytes that stay without going down, told once") << Steps{
        {"queue 0 10", "||20|0"},      {"time 500", "||-|0"},        {"look 10 0 10", "||520|0"},
        {"time 999", "||-|0"},         {"look 10 0 10", "||1019|0"}, {"time 1000", "||-|0"},
        {"look 10 0 10", "|N|1020|0"}, {"time 1500", "||-|0"},       {"look 10 0 10", "||1520|0"},
    };
    // The 15 bytes read by 900 start the time anew, so 1800 is still within it and 1900 is exactly
    // 1000 ms later.
    QTest::newRow("a slow reader is reading") << Steps{
        {"queue 0 10", "||20|0"},       {"queue 1 10", "||20|0"},     {"time 900", "||-|0"},
        {"look 20 0 5", "0-1+||920|1"}, {"time 1800", "||-|1"},       {"look 20 0 5", "||1820|1"},
        {"time 1900", "||-|1"},         {"look 20 0 5", "|N|1920|1"},
    };
    // The old 20 bytes still count in the system's figures. At the look of 40 with 15 unread, 25
    // bytes were read: the old 20 and 5 of the first line sent again, so nothing is reported yet.
    QTest::newRow("a resend: lines on their way are not counted, the ones sent again are") << Steps{
        {"queue 0 10", "||20|0"},   {"queue 1 10", "||20|0"},     {"look 20 0 20", "||20|0"},
        {"forget", "||-|-"},        {"queue 0 10", "||20|0"},     {"queue 1 10", "||20|0"},
        {"look 40 0 15", "||20|0"}, {"look 40 0 0", "0-2+||-|-"},
    };
    // Refused events change nothing, and say so.
    QTest::newRow("on its way out, a line queued is refused") << Steps{
        {"queue 0 10", "||20|0"},
        {"depart 2000", "||20|0"},
        {"queue 1 10", "|X|-|0"},
        {"look 10 0 0", "0-1+|S|-|-"},
    };
    // Refused events leave the state as it was and ask for no further look.
    QTest::newRow("settled: a look and a second departure are refused") << Steps{
        {"queue 0 10", "||20|0"},
        {"depart 2000", "||20|0"},
        {"look 10 0 0", "0-1+|S|-|-"},
        {"look 10 0 0", "|X|-|-"},
        {"depart 100", "|X|-|-"},
    };
}

void TestLineLedger::steps()
{
    QFETCH(Steps, steps);
    // Each refusal logs a warning, and Qt Test fails when an expected message does not come, so
    // one is announced for each answer with an "X". This must be done before the steps run.
    for (const auto& row : steps)
        if (row.answer.contains(u'X'))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused while")));

    // A new ledger and clock for each row, so that no row depends on another.
    Drive drive;
    QVERIFY_STEP(stepTableFailure([&](const QString& input) { return drive.step(input); }, steps));
}

QTEST_GUILESS_MAIN(TestLineLedger)
#include "tst_lineledger.moc"
