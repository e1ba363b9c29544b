// The intake without a feed around it: the load, the live list's changes and the listen's
// milestones fed in step by step, with the clock moved by hand.

#include <feed/intake.h>

#include <steptable.h>
#include <teststep.h>

#include <QTest>

using namespace mivo::relay;
using mivo::testsupport::stepTableFailure;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;
using mivo::cloud::FollowChange;
using namespace std::chrono_literals;

namespace
{

// "id@time" (time in whole units; "x": a text time, which gives no integer time), optionally
// followed by ":created" and ":updated" (the service's creation and update times; none when
// left out).
Document record(const QString& text)
{
    const QString id = text.section(u'@', 0, 0);
    const QStringList rest = text.section(u'@', 1).split(u':');
    const QString time = rest.value(0);
    Document d{QStringLiteral("s/") + id, {}};
    d.fields().insert(QStringLiteral("time"),
                    time == u"x" ? QVariant(QStringLiteral("12:00")) : QVariant(time.toLongLong()));
    if (rest.size() > 1)
        d.setCreateTime(rest.at(1).toLongLong());
    if (rest.size() > 2)
        d.setUpdateTime(rest.at(2).toLongLong());
    return d;
}

QString idOf(const Document& d)
{
    return d.name().mid(2);
}

// Drives an Intake the way the feed does, keeping the live list as the follow stream would.
// Steps: "load R..." (the initial load), "add R..." (appended to the live list), "change R..."
// (replaced in place), "remove ID..." (gone from the list), "restart R..." (a new subscription's
// first list), "current", "reopen" (a renewal or a reconnect), "time MS" (the clock moves to
// MS), "wake", "proceed" (the next slice of the work left over). Each answers "taken ids|held
// count|wake-up at MS or -", followed by "+" when work is left over.
class Drive
{
public:
    explicit Drive(qsizetype slice = 256) : m_intake(500ms, slice) {}


    QString step(const QString& line)
    {
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        const QStringList args = words.mid(1);
        IntakeStep result;
        if (verb == u"load") {
            DocumentList records;
            for (const QString& a : args)
                records << record(a);
            result = m_intake.loaded(records, now());
        } else if (verb == u"add" || verb == u"change" || verb == u"restart") {
            FollowChange change;
            if (verb == u"restart") {
                m_list.clear();
                change.restarted = true;
            }
            change.appendedFrom = m_list.size();
            for (const QString& a : args) {
                const Document d = record(a);
                const auto at = std::find_if(m_list.begin(), m_list.end(),
                                             [&](const Document& x) { return x.name() == d.name(); });
                if (at != m_list.end()) {
                    *at = d;
                    change.replaced << (at - m_list.begin());
                } else {
                    m_list << d;
                }
            }
            result = m_intake.listChanged(m_list, change, now());
        } else if (verb == u"remove") {
            FollowChange change;
            for (const QString& id : args) {
                m_list.removeIf([&](const Document& d) { return idOf(d) == id; });
                change.removed << QStringLiteral("s/") + id;
            }
            change.appendedFrom = m_list.size();
            result = m_intake.listChanged(m_list, change, now());
        } else if (verb == u"current") {
            result = m_intake.current(now());
        } else if (verb == u"reopen") {
            result = m_intake.reopening(now());
        } else if (verb == u"time") {
            m_ms = args.value(0).toInt();
        } else if (verb == u"wake") {
            result = m_intake.wake(now());
        } else if (verb == u"proceed") {
            result = m_intake.proceed(now());
        } else {
            qFatal("unknown step %s", qPrintable(line));
        }
        QStringList taken;
        for (const Document& d : result.taken)
            taken << idOf(d);
        const QString wake =
            result.wakeAt
                ? QString::number(
                      std::chrono::duration_cast<std::chrono::milliseconds>(*result.wakeAt - m_t0)
                          .count())
                : QStringLiteral("-");
        return taken.join(u' ') + u'|' + QString::number(m_intake.heldCount()) + u'|' + wake +
               (result.more ? QStringLiteral("+") : QString());
    }

private:
    Intake::TimePoint now() const { return m_t0 + std::chrono::milliseconds(m_ms); }

    Intake m_intake;
    const Intake::TimePoint m_t0 = Intake::TimePoint{} + 24h;
    int m_ms = 0;
    DocumentList m_list;
};

} // namespace

class TestIntake : public QObject
{
    Q_OBJECT
private slots:
    void steps_data();
    void steps();
    void slices_data();
    void slices();
};

void TestIntake::steps_data()
{
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("load by time, then live records as they come")
        << QStringList{"load a@30 b@10 c@20", "restart a@30 b@10 c@20", "current", "add d@5",
                       "add e@50 f@1"}
        << QStringList{"|3|-", "|3|-", "b c a|0|-", "d|0|-", "e f|0|-"};
    QTest::newRow("a deletion does not hide the next record")
        << QStringList{"load a@1 b@2", "restart a@1 b@2", "current", "remove a", "add c@3",
                       "remove b c", "add d@4"}
        << QStringList{"|2|-", "|2|-", "a b|0|-", "|0|-", "c|0|-", "|0|-", "d|0|-"};
    QTest::newRow("a changed record is not taken again")
        << QStringList{"load a@1 b@2", "restart a@1 b@2", "current", "change b@99", "add c@3",
                       "change c@7 a@0"}
        << QStringList{"|2|-", "|2|-", "a b|0|-", "|0|-", "c|0|-", "|0|-"};
    QTest::newRow("a renewal's replay: records written meanwhile go by time")
        << QStringList{"load a@10 b@20", "restart a@10 b@20", "current", "time 1000", "reopen",
                       "time 1100", "add d@40", "add c@30", "current", "add e@5"}
        << QStringList{"|2|-", "|2|-", "a b|0|-", "|0|-", "|0|-", "|0|-", "|1|1600",
                       "|2|1600", "c d|0|-", "e|0|-"};
    QTest::newRow("a reconnect after an outage: the hold starts with the first record")
        << QStringList{"load a@10", "restart a@10", "current", "reopen", "time 20000",
                       "wake", "add c@30 b@20", "time 20499", "wake", "current"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|0|-", "|0|-", "|0|-", "|2|20500", "|2|-",
                       "|2|20500", "b c|0|-"};
    QTest::newRow("a new subscription sends everything again: only the new are taken")
        << QStringList{"load a@10 b@20", "restart a@10 b@20", "current",
                       "restart b@20 d@40 a@10 c@30", "current"}
        << QStringList{"|2|-", "|2|-", "a b|0|-", "|2|500", "c d|0|-"};
    QTest::newRow("an existence-filter resync drops and resends; nothing is taken twice")
        << QStringList{"load a@1 b@2 c@3", "restart a@1 b@2 c@3", "current", "remove b c",
                       "change a@1", "add b@2", "add x@9"}
        << QStringList{"|3|-", "|3|-", "a b c|0|-", "|0|-", "|0|-", "|0|-", "x|0|-"};
    QTest::newRow("records without an integer time go after the others")
        << QStringList{"load a@x b@20 c@10", "restart a@x b@20 c@10 e@x f@5", "current",
                       "add g@x h@1"}
        << QStringList{"|3|-", "|5|-", "f c b a e|0|-", "g h|0|-"};
    QTest::newRow("the hold expires in the middle of a replay")
        << QStringList{"load a@1", "restart a@1", "current", "restart a@1 b@30 c@20",
                       "time 499", "wake", "time 500", "wake", "add d@5",
                       "restart a@1 b@30 c@20 d@5", "current"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|2|500", "|2|-", "|2|500", "|2|-", "c b|0|-",
                       "d|0|-", "|0|-", "|0|-"};
    QTest::newRow("the live list before the load answers: held until it has caught up")
        << QStringList{"restart a@20 b@10", "time 5000", "load c@15 a@20", "current"}
        << QStringList{"|2|-", "|2|-", "|3|-", "b c a|0|-"};
    QTest::newRow("a held record deleted before it is taken is not taken")
        << QStringList{"load a@1", "restart a@1", "current", "restart a@1 b@30 c@20",
                       "remove b", "current"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|2|500", "|1|500", "c|0|-"};
    QTest::newRow("a held record changed before it is taken goes once, as it is now")
        << QStringList{"load a@1", "restart a@1", "current", "restart a@1 b@30", "change b@2",
                       "current", "change b@3"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|1|500", "|1|500", "b|0|-", "|0|-"};

    // The initial load: the first page and everything the live list brings until it has been
    // current once go out together, by time, however long that takes.
    QTest::newRow("load: a snapshot bigger than the page, in pieces, out of time order")
        << QStringList{"load d@40 b@20", "restart d@40 b@20 e@50", "add a@10 f@5",
                       "time 60000", "wake", "add c@30", "current", "add g@1"}
        << QStringList{"|2|-", "|3|-", "|5|-", "|5|-", "|5|-", "|6|-", "f a b c d e|0|-",
                       "g|0|-"};
    QTest::newRow("load: complete at the page when the listen was current before it")
        << QStringList{"restart b@20", "current", "add a@10", "load c@30 b@20", "add d@5"}
        << QStringList{"|1|-", "|1|-", "|2|-", "a b c|0|-", "d|0|-"};
    QTest::newRow("load: each record once, in the newest version seen")
        << QStringList{"load a@10:1:4 b@20:2:2", "restart b@20:2:2 a@30:1:5 c@25:3:3",
                       "change a@5:1:3", "current"}
        << QStringList{"|2|-", "|3|-", "|3|-", "b c a|0|-"};
    QTest::newRow("load: deleted meanwhile, or deleted and written anew")
        << QStringList{"load a@1:1 b@2:2 c@3:3", "restart a@1:1 b@2:2 c@3:3", "remove a b",
                       "add b@9:7", "current", "add e@0"}
        << QStringList{"|3|-", "|3|-", "|1|-", "|2|-", "c b|0|-", "e|0|-"};
    QTest::newRow("load: the listen interrupted before it was current is waited for")
        << QStringList{"load c@30 a@10", "restart c@30", "reopen", "time 60000", "wake",
                       "reopen", "add d@40 b@20", "current", "add e@5"}
        << QStringList{"|2|-", "|2|-", "|2|-", "|2|-", "|2|-", "|2|-", "|4|-",
                       "a b c d|0|-", "e|0|-"};
    QTest::newRow("load: a new subscription before the first current")
        << QStringList{"load b@20", "restart b@20 c@30", "reopen", "restart c@30 b@20 a@10",
                       "current"}
        << QStringList{"|1|-", "|2|-", "|2|-", "|3|-", "a b c|0|-"};

    // A record deleted and written anew under the same id is a new record; one changed is not.
    // Records without a creation time are known by name alone.
    QTest::newRow("deleted and written anew under the same id: taken again")
        << QStringList{"load a@1:1 b@2:2", "restart a@1:1 b@2:2", "current", "remove a",
                       "add a@5:9", "change a@6:9", "change b@7:12", "change b@8:12",
                       "restart b@8:12 a@6:9", "current"}
        << QStringList{"|2|-", "|2|-", "a b|0|-", "|0|-", "a|0|-", "|0|-", "b|0|-", "|0|-",
                       "|0|-", "|0|-"};
    QTest::newRow("written anew while the listen catches up: taken once, by time")
        << QStringList{"load a@1:1 b@2:2", "restart a@1:1 b@2:2", "current", "reopen",
                       "remove a", "add c@4:20", "add a@3:21", "current"}
        << QStringList{"|2|-", "|2|-", "a b|0|-", "|0|-", "|0|-", "|1|500", "|2|500",
                       "a c|0|-"};
    QTest::newRow("no creation time: known by name alone")
        << QStringList{"load a@1", "restart a@1", "current", "remove a", "add a@5"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|0|-", "|0|-"};
}

void TestIntake::steps()
{
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, answers);

    Drive drive;
    QVERIFY_STEP(stepTableFailure([&](const QString& input) { return drive.step(input); },
                                  inputs, answers));
}

// With slices of two records' worth of work: what no answer may do at once goes out over later
// answers (proceed), in the same order as if it had gone at once.
void TestIntake::slices_data()
{
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("a load larger than a slice goes out by time; records that come meanwhile follow")
        << QStringList{"load e@50 c@30 a@10", "restart e@50 c@30 a@10 d@40 b@20", "current",
                       "proceed", "proceed", "add f@5", "proceed", "proceed", "proceed",
                       "proceed", "proceed", "add g@1"}
        << QStringList{"|3|-", "|3|-+", "|3|-+", "|4|-+", "|5|-+", "|6|-+", "|6|-+",
                       "a|5|-+", "b c|3|-+", "d e|1|-+", "f|0|-", "g|0|-"};
    QTest::newRow("once a release goes out it goes whole; a record written anew follows it")
        << QStringList{"load a@1:1 b@2:2 c@3:3", "restart a@1:1 b@2:2 c@3:3", "current",
                       "proceed", "remove a", "add a@9:7", "proceed", "proceed", "proceed"}
        << QStringList{"|3|-", "|3|-+", "|3|-+", "|3|-+", "|3|-+", "|4|-+", "a|3|-+",
                       "b c|1|-+", "a|0|-"};
    QTest::newRow("a list that starts over is looked through; what is deleted meanwhile stays")
        << QStringList{"load a@1", "restart a@1", "current",
                       "restart a@1 b@30 c@20 d@10 e@5", "remove c", "current", "proceed",
                       "proceed", "proceed", "proceed"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|1|-+", "|1|-+", "|1|-+", "|2|-+",
                       "|3|-+", "e|2|-+", "d b|0|-"};
    QTest::newRow("the hold ends while a list is looked through: it takes effect after")
        << QStringList{"load a@1", "restart a@1", "current", "restart a@1 b@30 c@20 d@10",
                       "time 600", "wake", "proceed", "proceed", "proceed", "proceed", "add e@5"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|1|-+", "|1|-", "|1|-+", "|3|-+",
                       "|3|-+", "d|2|-+", "c b|0|-", "e|0|-"};
    QTest::newRow("a reopen while a list is looked through: what it brings waits and goes by time")
        << QStringList{"load a@1", "restart a@1", "current", "restart a@1 b@30 c@20 d@10",
                       "current", "reopen", "proceed", "proceed", "proceed", "add f@5",
                       "add e@4", "current", "proceed", "proceed", "proceed", "proceed"}
        << QStringList{"|1|-", "|1|-", "a|0|-", "|1|-+", "|1|-+", "|1|-+", "|3|500", "|3|500",
                       "|3|500", "|4|500", "|5|500", "|5|-+", "|5|-+", "e|4|-+", "f d|2|-+",
                       "c b|0|-"};
}

void TestIntake::slices()
{
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, answers);
    QCOMPARE(inputs.size(), answers.size());

    Drive drive(2);
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        const QString answer = drive.step(inputs.at(i));
        QVERIFY2(answer == answers.at(i),
                 qPrintable(QStringLiteral("step %1 \"%2\": got \"%3\", want \"%4\"")
                                .arg(i)
                                .arg(inputs.at(i), answer, answers.at(i))));
    }
}

QTEST_GUILESS_MAIN(TestIntake)
#include "tst_intake.moc"
