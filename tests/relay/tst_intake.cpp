// The intake without a feed around it: the load, the live list's changes and the listen's
// milestones fed in step by step, with the clock moved by hand.

#include <feed/intake.h>

#include <steptable.h>
#include <teststep.h>

#include <QRegularExpression>
#include <QTest>

using namespace mivo::relay;
using mivo::testsupport::stepTableFailure;
using Steps = mivo::testsupport::StepRows<>;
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
    // For "a@10:1:4" this gives the document "s/a" with time 10, creation time 1 and update time
    // 4. Everything after the "@" is split at the colons, so an update time can only be given
    // together with a creation time.
    const QString id = text.section(u'@', 0, 0);
    const QStringList rest = text.section(u'@', 1).split(u':');
    const QString time = rest.value(0);
    Document d{QStringLiteral("s/") + id, {}};
    // A time that is not a number would quietly become 0 here, since toLongLong() returns 0 on
    // failure. Only the exact text "x" makes a field of another type.
    d.fields().insert(QStringLiteral("time"), time == u"x" ? QVariant(QStringLiteral("12:00"))
                                                           : QVariant(time.toLongLong()));
    if (rest.size() > 1)
        d.setCreateTime(rest.at(1).toLongLong());
    if (rest.size() > 2)
        d.setUpdateTime(rest.at(2).toLongLong());
    return d;
}

QString idOf(const Document& d)
{
    // Undoes the two-character "s/" prefix that record() puts before the id, so the two must
    // change together.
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
    // The 500 ms are what the expected wake-ups are reckoned from: a hold begun at 1100 answers
    // 1600. The default slice is far larger than the lists in steps_data(), so no row there
    // expects a "+".
    explicit Drive(qsizetype slice = 256) : m_intake(500ms, slice) {}

    // Each list verb first brings m_list up to date and then hands the Intake the whole list
    // together with a FollowChange describing the difference. The answer is put together the same
    // way for each verb, with the held count read after the call.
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
            // The loaded records go to the Intake alone and not into m_list. That is why rows
            // repeat them in a following "restart": until then the live list does not have them.
            result = m_intake.loaded(records, now());
        } else if (verb == u"add" || verb == u"change" || verb == u"restart") {
            FollowChange change;
            if (verb == u"restart") {
                // Clearing before appendedFrom is read makes it 0, so a restarted list counts as
                // appended from its first record.
                m_list.clear();
                change.restarted = true;
            }
            // Taken before the loop, while the size is still the index the first new record will
            // get: with three records in the list, "add e@50 f@1" gives 3.
            change.appendedFrom = m_list.size();
            for (const QString& a : args) {
                const Document d = record(a);
                // Whether a record is appended or replaced depends on its name being in the list,
                // not on the verb. "add" of a listed id replaces it in place, and "change" of one
                // not listed appends it.
                const auto at = std::find_if(m_list.begin(), m_list.end(), [&](const Document& x) {
                    return x.name() == d.name();
                });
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
            // Read after the removal, so it equals the size of the list handed over and nothing
            // counts as appended. Read earlier, it would point past the end.
            change.appendedFrom = m_list.size();
            result = m_intake.listChanged(m_list, change, now());
        } else if (verb == u"current") {
            result = m_intake.current(now());
        } else if (verb == u"reopen") {
            result = m_intake.reopening(now());
        } else if (verb == u"time") {
            // The time is absolute, counted from m_t0, and the Intake is not called. The answer
            // therefore has no taken ids and "-" for the wake-up even while a hold is running;
            // only the held count still tells of it.
            m_ms = args.value(0).toInt();
        } else if (verb == u"wake") {
            result = m_intake.wake(now());
        } else if (verb == u"proceed") {
            result = m_intake.proceed(now());
        } else {
            // Ends the run, so that a misspelt verb cannot pass for a step that answers nothing.
            qFatal("unknown step %s", qPrintable(line));
        }
        QStringList taken;
        for (const Document& d : result.taken)
            taken << idOf(d);
        // Given relative to m_t0, so wake-ups in the tables are on the same scale as the "time"
        // steps.
        const QString wake =
            result.wakeAt ? QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *result.wakeAt - m_t0)
                                                .count())
                          : QStringLiteral("-");
        return taken.join(u' ') + u'|' + QString::number(m_intake.heldCount()) + u'|' + wake +
               (result.more ? QStringLiteral("+") : QString()) +
               (result.refused ? QStringLiteral("|refused") : QString());
    }

private:
    Intake::TimePoint now() const { return m_t0 + std::chrono::milliseconds(m_ms); }

    Intake m_intake;
    // A day past the clock's zero, so that the time at MS 0 differs from a default-constructed
    // TimePoint.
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
    QTest::addColumn<Steps>("steps");

    // Once current, records go out in the order they are listed, not by time: e@50 comes before
    // f@1, and d@5 goes although later times have gone already.
    QTest::newRow("load by time, then live records as they come") << Steps{
        {"load a@30 b@10 c@20", "|3|-"}, {"restart a@30 b@10 c@20", "|3|-"},
        {"current", "b c a|0|-"},        {"add d@5", "d|0|-"},
        {"add e@50 f@1", "e f|0|-"},
    };
    // After "remove a" the list has one record, so c arrives at index 1, a position b held before.
    // Counting positions already seen would miss it.
    QTest::newRow("a deletion does not hide the next record") << Steps{
        {"load a@1 b@2", "|2|-"}, {"restart a@1 b@2", "|2|-"}, {"current", "a b|0|-"},
        {"remove a", "|0|-"},     {"add c@3", "c|0|-"},        {"remove b c", "|0|-"},
        {"add d@4", "d|0|-"},
    };
    QTest::newRow("a changed record is not taken again") << Steps{
        {"load a@1 b@2", "|2|-"}, {"restart a@1 b@2", "|2|-"}, {"current", "a b|0|-"},
        {"change b@99", "|0|-"},  {"add c@3", "c|0|-"},        {"change c@7 a@0", "|0|-"},
    };
    // The first record after the reopen comes at 1100, which sets the wake-up to 1600; the second
    // joins the same hold. "current" ends it early and gives c@30 before d@40.
    QTest::newRow("a renewal's replay: records written meanwhile go by time") << Steps{
        {"load a@10 b@20", "|2|-"}, {"restart a@10 b@20", "|2|-"},
        {"current", "a b|0|-"},     {"time 1000", "|0|-"},
        {"reopen", "|0|-"},         {"time 1100", "|0|-"},
        {"add d@40", "|1|1600"},    {"add c@30", "|2|1600"},
        {"current", "c d|0|-"},     {"add e@5", "e|0|-"},
    };
    // The wake at 20000 finds nothing held and asks for no other. The records then set 20000 + 500
    // = 20500, and a wake one millisecond early only repeats that time.
    QTest::newRow("a reconnect after an outage: the hold starts with the first record") << Steps{
        {"load a@10", "|1|-"},         {"restart a@10", "|1|-"},
        {"current", "a|0|-"},          {"reopen", "|0|-"},
        {"time 20000", "|0|-"},        {"wake", "|0|-"},
        {"add c@30 b@20", "|2|20500"}, {"time 20499", "|2|-"},
        {"wake", "|2|20500"},          {"current", "b c|0|-"},
    };
    QTest::newRow("a new subscription sends everything again: only the new are taken") << Steps{
        {"load a@10 b@20", "|2|-"}, {"restart a@10 b@20", "|2|-"},
        {"current", "a b|0|-"},     {"restart b@20 d@40 a@10 c@30", "|2|500"},
        {"current", "c d|0|-"},
    };
    QTest::newRow("an existence-filter resync drops and resends; nothing is taken twice") << Steps{
        {"load a@1 b@2 c@3", "|3|-"}, {"restart a@1 b@2 c@3", "|3|-"}, {"current", "a b c|0|-"},
        {"remove b c", "|0|-"},       {"change a@1", "|0|-"},          {"add b@2", "|0|-"},
        {"add x@9", "x|0|-"},
    };
    QTest::newRow("records without an integer time go after the others") << Steps{
        {"load a@x b@20 c@10", "|3|-"},
        {"restart a@x b@20 c@10 e@x f@5", "|5|-"},
        {"current", "f c b a e|0|-"},
        {"add g@x h@1", "g h|0|-"},
    };
    // The wake at exactly 500 already releases, c@20 before b@30. From then on d goes straight
    // out, though "current" has not come.
    QTest::newRow("the hold expires in the middle of a replay") << Steps{
        {"load a@1", "|1|-"}, {"restart a@1", "|1|-"},
        {"current", "a|0|-"}, {"restart a@1 b@30 c@20", "|2|500"},
        {"time 499", "|2|-"}, {"wake", "|2|500"},
        {"time 500", "|2|-"}, {"wake", "c b|0|-"},
        {"add d@5", "d|0|-"}, {"restart a@1 b@30 c@20 d@5", "|0|-"},
        {"current", "|0|-"},
    };
    // No wake-up is asked for before the load, even at 5000. The page then adds only c, since a is
    // held already: three records, not four.
    QTest::newRow("the live list before the load answers: held until it has caught up") << Steps{
        {"restart a@20 b@10", "|2|-"},
        {"time 5000", "|2|-"},
        {"load c@15 a@20", "|3|-"},
        {"current", "b c a|0|-"},
    };
    QTest::newRow("a held record deleted before it is taken is not taken") << Steps{
        {"load a@1", "|1|-"},   {"restart a@1", "|1|-"},
        {"current", "a|0|-"},   {"restart a@1 b@30 c@20", "|2|500"},
        {"remove b", "|1|500"}, {"current", "c|0|-"},
    };
    // The change replaces the held version without adding to the count or moving the wake-up from
    // 500. After b has gone, a further change brings nothing.
    QTest::newRow("a held record changed before it is taken goes once, as it is now") << Steps{
        {"load a@1", "|1|-"},           {"restart a@1", "|1|-"},  {"current", "a|0|-"},
        {"restart a@1 b@30", "|1|500"}, {"change b@2", "|1|500"}, {"current", "b|0|-"},
        {"change b@3", "|0|-"},
    };

    // The initial load: the first page and everything the live list brings until it has been
    // current once go out together, by time, however long that takes.
    QTest::newRow("load: a snapshot bigger than the page, in pieces, out of time order") << Steps{
        {"load d@40 b@20", "|2|-"},
        {"restart d@40 b@20 e@50", "|3|-"},
        {"add a@10 f@5", "|5|-"},
        {"time 60000", "|5|-"},
        {"wake", "|5|-"},
        {"add c@30", "|6|-"},
        {"current", "f a b c d e|0|-"},
        {"add g@1", "g|0|-"},
    };
    // Here it is the load that releases, as "current" has come already. It gives b once, though
    // both the page and the list have it, and c, which only the page has.
    QTest::newRow("load: complete at the page when the listen was current before it") << Steps{
        {"restart b@20", "|1|-"},        {"current", "|1|-"},  {"add a@10", "|2|-"},
        {"load c@30 b@20", "a b c|0|-"}, {"add d@5", "d|0|-"},
    };
    // The update time decides between versions: a is loaded with 4, replaced by 5 at time 30, and
    // the later arrival with 3 is passed over. So a sorts by 30, after b@20 and c@25.
    QTest::newRow("load: each record once, in the newest version seen") << Steps{
        {"load a@10:1:4 b@20:2:2", "|2|-"},
        {"restart b@20:2:2 a@30:1:5 c@25:3:3", "|3|-"},
        {"change a@5:1:3", "|3|-"},
        {"current", "b c a|0|-"},
    };
    // Removing a and b leaves c alone held. The b that returns with creation time 7 is held as a
    // new record and sorts by its new time 9, after c@3.
    QTest::newRow("load: deleted meanwhile, or deleted and written anew") << Steps{
        {"load a@1:1 b@2:2 c@3:3", "|3|-"},
        {"restart a@1:1 b@2:2 c@3:3", "|3|-"},
        {"remove a b", "|1|-"},
        {"add b@9:7", "|2|-"},
        {"current", "c b|0|-"},
        {"add e@0", "e|0|-"},
    };
    QTest::newRow("load: the listen interrupted before it was current is waited for") << Steps{
        {"load c@30 a@10", "|2|-"}, {"restart c@30", "|2|-"},   {"reopen", "|2|-"},
        {"time 60000", "|2|-"},     {"wake", "|2|-"},           {"reopen", "|2|-"},
        {"add d@40 b@20", "|4|-"},  {"current", "a b c d|0|-"}, {"add e@5", "e|0|-"},
    };
    QTest::newRow("load: a new subscription before the first current") << Steps{
        {"load b@20", "|1|-"},    {"restart b@20 c@30", "|2|-"},
        {"reopen", "|2|-"},       {"restart c@30 b@20 a@10", "|3|-"},
        {"current", "a b c|0|-"},
    };

    // A record deleted and written anew under the same id is a new record; one changed is not.
    // Records without a creation time are known by name alone.
    QTest::newRow("deleted and written anew under the same id: taken again") << Steps{
        {"load a@1:1 b@2:2", "|2|-"},     {"restart a@1:1 b@2:2", "|2|-"},
        {"current", "a b|0|-"},           {"remove a", "|0|-"},
        {"add a@5:9", "a|0|-"},           {"change a@6:9", "|0|-"},
        {"change b@7:12", "b|0|-"},       {"change b@8:12", "|0|-"},
        {"restart b@8:12 a@6:9", "|0|-"}, {"current", "|0|-"},
    };
    // The old a has been taken, but creation time 21 in place of 1 makes this one new. It is held
    // with c under the wake-up at 500 and goes first, 3 before 4.
    QTest::newRow("written anew while the listen catches up: taken once, by time") << Steps{
        {"load a@1:1 b@2:2", "|2|-"}, {"restart a@1:1 b@2:2", "|2|-"},
        {"current", "a b|0|-"},       {"reopen", "|0|-"},
        {"remove a", "|0|-"},         {"add c@4:20", "|1|500"},
        {"add a@3:21", "|2|500"},     {"current", "a c|0|-"},
    };
    // Without a creation time the returning a cannot be told from the one already taken, so it
    // stays out.
    QTest::newRow("no creation time: known by name alone") << Steps{
        {"load a@1", "|1|-"}, {"restart a@1", "|1|-"}, {"current", "a|0|-"},
        {"remove a", "|0|-"}, {"add a@5", "|0|-"},
    };
    // The first page answers once: another is refused and changes nothing, before the load
    // is taken as after.
    QTest::newRow("a second first page is refused") << Steps{
        {"load a@1", "|1|-"},
        {"load b@2", "|1|-|refused"},
        {"restart a@1", "|1|-"},
        {"current", "a|0|-"},
        {"load c@3", "|0|-|refused"},
        {"add d@4", "d|0|-"},
    };
}

void TestIntake::steps()
{
    QFETCH(Steps, steps);
    // Each expected refusal needs its own ignoreMessage() before the steps run, because one call
    // covers one message. Qt Test also fails the row if an announced warning does not come.
    for (const auto& row : steps)
        if (row.answer.endsWith(QLatin1String("|refused")))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused")));

    Drive drive;
    QVERIFY_STEP(stepTableFailure([&](const QString& input) { return drive.step(input); }, steps));
}

// With slices of two records' worth of work: what no answer may do at once goes out over later
// answers (proceed), in the same order as if it had gone at once.
void TestIntake::slices_data()
{
    QTest::addColumn<Steps>("steps");

    // f@5 has the lowest time but still goes last: it came after "current", so it is not sorted
    // into the load, which goes out as a to e over three answers.
    QTest::newRow("a load larger than a slice goes out by time; records that come meanwhile follow")
        << Steps{
               {"load e@50 c@30 a@10", "|3|-"},
               {"restart e@50 c@30 a@10 d@40 b@20", "|3|-+"},
               {"current", "|3|-+"},
               {"proceed", "|4|-+"},
               {"proceed", "|5|-+"},
               {"add f@5", "|6|-+"},
               {"proceed", "|6|-+"},
               {"proceed", "a|5|-+"},
               {"proceed", "b c|3|-+"},
               {"proceed", "d e|1|-+"},
               {"proceed", "f|0|-"},
               {"add g@1", "g|0|-"},
           };
    // The first a still goes out although it was removed after "current", and the a with creation
    // time 7 follows once b and c have gone.
    QTest::newRow("once a release goes out it goes whole; a record written anew follows it")
        << Steps{
               {"load a@1:1 b@2:2 c@3:3", "|3|-"},
               {"restart a@1:1 b@2:2 c@3:3", "|3|-+"},
               {"current", "|3|-+"},
               {"proceed", "|3|-+"},
               {"remove a", "|3|-+"},
               {"add a@9:7", "|4|-+"},
               {"proceed", "a|3|-+"},
               {"proceed", "b c|1|-+"},
               {"proceed", "a|0|-"},
           };
    // Unlike a release under way, a list still being looked through loses what is removed: c@20 is
    // missing from the result, which runs e@5, d@10, b@30.
    QTest::newRow("a list that starts over is looked through; what is deleted meanwhile stays")
        << Steps{
               {"load a@1", "|1|-"},  {"restart a@1", "|1|-"},
               {"current", "a|0|-"},  {"restart a@1 b@30 c@20 d@10 e@5", "|1|-+"},
               {"remove c", "|1|-+"}, {"current", "|1|-+"},
               {"proceed", "|2|-+"},  {"proceed", "|3|-+"},
               {"proceed", "e|2|-+"}, {"proceed", "d b|0|-"},
           };
    // The wake at 600 is past the hold's end at 500 but releases nothing, as d has not been looked
    // at yet. Releasing then would have put b@30 ahead of d@10.
    QTest::newRow("the hold ends while a list is looked through: it takes effect after") << Steps{
        {"load a@1", "|1|-"},  {"restart a@1", "|1|-"},
        {"current", "a|0|-"},  {"restart a@1 b@30 c@20 d@10", "|1|-+"},
        {"time 600", "|1|-"},  {"wake", "|1|-+"},
        {"proceed", "|3|-+"},  {"proceed", "|3|-+"},
        {"proceed", "d|2|-+"}, {"proceed", "c b|0|-"},
        {"add e@5", "e|0|-"},
    };
    // The first "current" does not release, because the reopen comes before the list has been
    // looked through. The records wait under the wake-up at 500 without a "+", and further
    // "proceed" steps change nothing. After the second "current" all five go by time, with e@4 and
    // f@5 ahead of d@10.
    QTest::newRow("a reopen while a list is looked through: what it brings waits and goes by time")
        << Steps{
               {"load a@1", "|1|-"},    {"restart a@1", "|1|-"},
               {"current", "a|0|-"},    {"restart a@1 b@30 c@20 d@10", "|1|-+"},
               {"current", "|1|-+"},    {"reopen", "|1|-+"},
               {"proceed", "|3|500"},   {"proceed", "|3|500"},
               {"proceed", "|3|500"},   {"add f@5", "|4|500"},
               {"add e@4", "|5|500"},   {"current", "|5|-+"},
               {"proceed", "|5|-+"},    {"proceed", "e|4|-+"},
               {"proceed", "f d|2|-+"}, {"proceed", "c b|0|-"},
           };
}

void TestIntake::slices()
{
    QFETCH(Steps, steps);

    // Two records a slice is small enough for lists of three to five to need several answers. No
    // row here expects a refusal, so no warnings are announced as in steps().
    Drive drive(2);
    QVERIFY_STEP(stepTableFailure([&](const QString& input) { return drive.step(input); }, steps));
}

QTEST_GUILESS_MAIN(TestIntake)
#include "tst_intake.moc"
