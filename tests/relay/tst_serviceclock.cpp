// Where "No Only New" draws its line, with this computer's clocks and the service's moved by
// hand: a suspend, a wall clock set either way, the program started again.

#include <feed/serviceclock.h>
#include <onlynewcutoff.h>

#include <QTest>

using namespace mivo::relay;

namespace
{

constexpr qint64 second = 1000000;
// How old the time the service tells is when it reaches us.
constexpr qint64 lag = 50000;

// One world: the true time, the service's clock (a little ahead of this computer's wall clock),
// and this computer's clocks. Steps, in seconds: "pass S" (time passes), "sleep S" (the
// computer sleeps: its steady clock stands still), "set S" (the wall clock is set by S, nothing
// passes), "tell" (the service tells its time), "seen S" (a record the service updated S ago
// reaches us), "answer" ("No Only New"), "restart" (the program starts again: all it has is what
// the journal kept), "learn", "settle" (the feed is live without the time told).
class World
{
public:
    void step(const QString& line)
    {
        const QString verb = line.section(u' ', 0, 0);
        const qint64 amount = qint64(line.section(u' ', 1, 1).toDouble() * second);
        if (verb == u"pass") {
            m_true += amount;
        } else if (verb == u"sleep") {
            m_true += amount;
            m_slept += amount;
        } else if (verb == u"set") {
            m_wallOffset += amount;
        } else if (verb == u"tell") {
            m_clock.observeNow(service() - lag, steady(), wall());
        } else if (verb == u"seen") {
            m_clock.observe(service() - amount, steady());
        } else if (verb == u"answer") {
            m_serviceAtAnswer = service();
            m_onlyNew.emplace(clocks().now(), m_clock);
        } else if (verb == u"restart") {
            m_clock = ServiceClock();
            m_steadyBase += 77 * second; // the steady clock of another run: any base
            m_onlyNew.emplace(m_onlyNew->answeredAt(), m_onlyNew->cutOff());
        } else if (verb == u"learn" || verb == u"settle") {
            m_onlyNew->learn(m_clock, clocks().now(), verb == u"settle");
        } else {
            qFatal("unknown step %s", qPrintable(line));
        }
    }

    const OnlyNewCutOff& onlyNew() const { return *m_onlyNew; }
    /// The service's time when "No Only New" was answered.
    qint64 serviceAtAnswer() const { return m_serviceAtAnswer; }

private:
    qint64 service() const { return m_true + 3 * second; }
    qint64 steady() const { return m_steadyBase + m_true - m_slept; }
    qint64 wall() const { return m_true + m_wallOffset; }
    LocalClocks clocks() const
    {
        return {[this] { return steady(); }, [this] { return wall(); }};
    }

    qint64 m_true = 1765000000 * second;
    qint64 m_slept = 0;
    qint64 m_wallOffset = 0;
    qint64 m_steadyBase = -1765000000 * second + 12345;
    qint64 m_serviceAtAnswer = 0;
    ServiceClock m_clock;
    std::optional<OnlyNewCutOff> m_onlyNew;
};

const char* verdict(std::optional<bool> passes)
{
    return !passes ? "waits" : *passes ? "old" : "new";
}

} // namespace

class TestServiceClock : public QObject
{
    Q_OBJECT
private slots:
    void cutOff_data();
    void cutOff();
};

void TestServiceClock::cutOff_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("known"); // the cut-off is known at the end
    // A record created two seconds before the answer counts as old (else it goes: the cut-off
    // had to be put earlier than that to be sure).
    QTest::addColumn<bool>("oldPassed");

    QTest::newRow("told before the answer, then a suspend and told again")
        << "tell; pass 1; answer; sleep 1200; tell; seen 0; learn" << true << true;
    // The laptop wakes and the operator answers before the service has told its time again:
    // the times written while it slept were in the session at the answer.
    QTest::newRow("told before a suspend, answered on waking")
        << "tell; pass 1; sleep 1200; answer; pass 1; tell; learn" << true << true;
    QTest::newRow("told after the answer, a suspend before")
        << "answer; sleep 1200; tell; learn" << true << true;
    QTest::newRow("told after the answer, a suspend after")
        << "answer; pass 3; tell; learn; sleep 1200; tell; learn" << true << true;
    QTest::newRow("told after, the wall clock set back meanwhile")
        << "answer; pass 5; set -600; tell; learn" << true << true;
    QTest::newRow("told after, the wall clock set ahead meanwhile")
        << "answer; pass 5; set 600; tell; learn" << true << false;
    QTest::newRow("only records seen before the answer, told after a suspend")
        << "seen 30; answer; sleep 1200; tell; learn" << true << true;
    QTest::newRow("not told yet: waits")
        << "seen 1; answer; sleep 1200; seen 0; learn" << false << false;
    QTest::newRow("live without the time told: the records' times")
        << "seen 1; answer; sleep 60; settle" << true << true;
    QTest::newRow("an earlier run's answer, told after the restart")
        << "answer; pass 10; restart; pass 5; tell; learn" << true << true;
    QTest::newRow("an earlier run's answer, a suspend before the restart")
        << "answer; sleep 600; restart; tell; learn" << true << true;
    QTest::newRow("an earlier run's answer, the wall clock set back further than since")
        << "answer; pass 10; restart; set -600; tell; learn" << true << false;
    QTest::newRow("an earlier run's cut-off stands")
        << "tell; answer; restart; sleep 100; tell; learn" << true << true;
}

// Whatever happened to the clocks, no record created after the answer counts as old.
void TestServiceClock::cutOff()
{
    QFETCH(QString, steps);
    QFETCH(bool, known);
    QFETCH(bool, oldPassed);

    World world;
    for (const QString& step : steps.split(QStringLiteral("; ")))
        world.step(step);
    const OnlyNewCutOff& onlyNew = world.onlyNew();
    const qint64 answer = world.serviceAtAnswer();
    QCOMPARE(onlyNew.cutOff().has_value(), known);
    QCOMPARE(verdict(onlyNew.passesOver(answer + 1)), known ? "new" : "waits");
    QCOMPARE(verdict(onlyNew.passesOver(answer + 60 * second)), known ? "new" : "waits");
    const char* old = !known ? "waits" : oldPassed ? "old" : "new";
    QCOMPARE(verdict(onlyNew.passesOver(answer - 2 * second)), old);
    if (known)
        QCOMPARE(verdict(onlyNew.passesOver(-1)), "new"); // no creation time: it goes
}

QTEST_GUILESS_MAIN(TestServiceClock)
#include "tst_serviceclock.moc"
