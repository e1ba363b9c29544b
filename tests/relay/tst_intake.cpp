// The intake without a feed around it: the load, the live list's changes and the listen's
// milestones fed in step by step, with the clock moved by hand.

#include "intake.h"

#include <QTest>

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;
using mivo::cloud::FollowChange;
using namespace std::chrono_literals;

namespace
{

// "id@time" (time in whole units; "x": a text time, which gives no integer time).
Document record(const QString& text)
{
    const QString id = text.section(u'@', 0, 0);
    const QString time = text.section(u'@', 1);
    Document d{QStringLiteral("s/") + id, {}};
    d.fields.insert(QStringLiteral("time"),
                    time == u"x" ? QVariant(QStringLiteral("12:00")) : QVariant(time.toLongLong()));
    return d;
}

QString idOf(const Document& d)
{
    return d.name.mid(2);
}

// Drives an Intake the way the feed does, keeping the live list as the follow stream would.
// Steps: "load R..." (the initial load), "add R..." (appended to the live list), "change R..."
// (replaced in place), "remove ID..." (gone from the list), "restart R..." (a new subscription's
// first list), "current", "reopen" (a renewal or a reconnect), "time MS" (the clock moves to
// MS), "wake". Each answers "taken ids|held count|wake-up at MS or -".
class Drive
{
public:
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
                                             [&](const Document& x) { return x.name == d.name; });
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
        return taken.join(u' ') + u'|' + QString::number(m_intake.heldCount()) + u'|' + wake;
    }

private:
    Intake::TimePoint now() const { return m_t0 + std::chrono::milliseconds(m_ms); }

    Intake m_intake{500ms};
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
};

void TestIntake::steps_data()
{
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("load by time, then live records as they come")
        << QStringList{"load a@30 b@10 c@20", "restart a@30 b@10 c@20", "current", "add d@5",
                       "add e@50 f@1"}
        << QStringList{"b c a|0|-", "|0|-", "|0|-", "d|0|-", "e f|0|-"};
    QTest::newRow("a deletion does not hide the next record")
        << QStringList{"load a@1 b@2", "restart a@1 b@2", "current", "remove a", "add c@3",
                       "remove b c", "add d@4"}
        << QStringList{"a b|0|-", "|0|-", "|0|-", "|0|-", "c|0|-", "|0|-", "d|0|-"};
    QTest::newRow("a changed record is not taken again")
        << QStringList{"load a@1 b@2", "restart a@1 b@2", "current", "change b@99", "add c@3",
                       "change c@7 a@0"}
        << QStringList{"a b|0|-", "|0|-", "|0|-", "|0|-", "c|0|-", "|0|-"};
    QTest::newRow("a renewal's replay: records written meanwhile go by time")
        << QStringList{"load a@10 b@20", "restart a@10 b@20", "current", "time 1000", "reopen",
                       "time 1100", "add d@40", "add c@30", "current", "add e@5"}
        << QStringList{"a b|0|-", "|0|-", "|0|-", "|0|-", "|0|-", "|0|-", "|1|1600",
                       "|2|1600", "c d|0|-", "e|0|-"};
    QTest::newRow("a reconnect after an outage: the hold starts with the first record")
        << QStringList{"load a@10", "restart a@10", "current", "reopen", "time 20000",
                       "wake", "add c@30 b@20", "time 20499", "wake", "current"}
        << QStringList{"a|0|-", "|0|-", "|0|-", "|0|-", "|0|-", "|0|-", "|2|20500", "|2|-",
                       "|2|20500", "b c|0|-"};
    QTest::newRow("a new subscription sends everything again: only the new are taken")
        << QStringList{"load a@10 b@20", "restart a@10 b@20", "current",
                       "restart b@20 d@40 a@10 c@30", "current"}
        << QStringList{"a b|0|-", "|0|-", "|0|-", "|2|500", "c d|0|-"};
    QTest::newRow("an existence-filter resync drops and resends; nothing is taken twice")
        << QStringList{"load a@1 b@2 c@3", "restart a@1 b@2 c@3", "current", "remove b c",
                       "change a@1", "add b@2", "add x@9"}
        << QStringList{"a b c|0|-", "|0|-", "|0|-", "|0|-", "|0|-", "|0|-", "x|0|-"};
    QTest::newRow("records without an integer time go after the others")
        << QStringList{"load a@x b@20 c@10", "restart a@x b@20 c@10 e@x f@5", "current",
                       "add g@x h@1"}
        << QStringList{"c b a|0|-", "|2|500", "f e|0|-", "g h|0|-"};
    QTest::newRow("the hold expires in the middle of a replay")
        << QStringList{"load a@1", "restart a@1 b@30 c@20", "time 499", "wake", "time 500",
                       "wake", "add d@5", "restart a@1 b@30 c@20 d@5", "current"}
        << QStringList{"a|0|-", "|2|500", "|2|-", "|2|500", "|2|-", "c b|0|-", "d|0|-", "|0|-",
                       "|0|-"};
    QTest::newRow("the live list before the load answers: held until it has caught up")
        << QStringList{"restart a@20 b@10", "time 5000", "load c@15 a@20", "current"}
        << QStringList{"|2|-", "|2|-", "c a|1|5500", "b|0|-"};
    QTest::newRow("a held record deleted before it is taken is not taken")
        << QStringList{"load a@1", "restart a@1 b@30 c@20", "remove b", "current"}
        << QStringList{"a|0|-", "|2|500", "|1|500", "c|0|-"};
    QTest::newRow("a held record changed before it is taken goes once, as it is now")
        << QStringList{"load a@1", "restart a@1 b@30", "change b@2", "current", "change b@3"}
        << QStringList{"a|0|-", "|1|500", "|1|500", "b|0|-", "|0|-"};
}

void TestIntake::steps()
{
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, answers);
    QCOMPARE(inputs.size(), answers.size());

    Drive drive;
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
