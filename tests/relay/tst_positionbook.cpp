// The relay server's bookkeeping of session positions without a socket: clients admitted,
// lines queued and had, settles, recalls and resends fed in step by step.

#include <server/positionbook.h>

#include <steptable.h>
#include <teststep.h>

#include <QRegularExpression>
#include <QTest>

using namespace mivo::relay;
using mivo::testsupport::stepTableFailure;

namespace
{

// Steps: "records N" (the session has N records), "admit X", "depart X", "stop", "settle X",
// "recall X FROM", "had FROM TO", "resend POSITION", "skip" (the backlog), "judge POSITION
// old|new", "anew" (judged anew), "queue X POSITION", "serve [N]" (queues what next() names, at
// most N, taking records not judged yet as new), "close". Clients are letters.
// Each answers "STATE, sent N (or OLD->NEW when it changed), next XP" with P followed by "+"
// (with its line), "-" (passed without one) or "?" (not judged yet), or "next -"; then what the
// step told: "X departs", "recalled FROM-TO", "passed FROM-TO", "queued P...", "false" (a resend
// not done), "refused".
class Drive
{
public:
    // The first word picks the call on `m_book`; the reply is then built from the count before and
    // after, the state and next(). Steps whose call gives no Answer (resend, anew, serve, close)
    // leave `answer` as it was made, so only what they put in `told` themselves follows the state.
    QString step(const QString& input)
    {
        const QStringList words = input.split(u' ', Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        // A word that isn't there reads as an empty string and so as 0; a negative number such as
        // the -1 of "recall B -1" comes through as it is.
        const auto number = [&](int i) { return qsizetype(words.value(i).toLongLong()); };
        // The id is the letter's UTF-16 code, so A is 65, and the replies turn it back into the
        // letter. The step must have a second word: at(0) needs a character to take.
        const auto client = [&] { return PositionBook::ClientId(words.value(1).at(0).unicode()); };
        // Read before the call, or a change could not be shown: "had 0 2" on a count of 0 must
        // answer "sent 0->2".
        const qsizetype sentBefore = m_book.sentCount();
        PositionBook::Answer answer;
        QStringList told;
        if (verb == u"records") {
            answer = m_book.appended(number(1));
        } else if (verb == u"admit") {
            answer = m_book.admit(client());
        } else if (verb == u"depart") {
            answer = m_book.depart(client());
        } else if (verb == u"stop") {
            answer = m_book.stop();
        } else if (verb == u"settle") {
            answer = m_book.settled(client());
        } else if (verb == u"recall") {
            answer = m_book.recall(client(), number(2));
        } else if (verb == u"had") {
            answer = m_book.had(number(1), number(2));
        } else if (verb == u"resend") {
            if (!m_book.resendFrom(number(1)))
                told << QStringLiteral("false");
        } else if (verb == u"skip") {
            answer = m_book.skipBacklog();
        } else if (verb == u"judge") {
            // Every word but "old" counts as new, a missing one too.
            answer = m_book.judged(number(1), words.value(2) == u"old");
        } else if (verb == u"anew") {
            m_book.judgeAnew();
        } else if (verb == u"queue") {
            answer = m_book.queued(client(), number(2));
        } else if (verb == u"serve") {
            told << serve(words.size() > 1 ? number(1) : std::numeric_limits<qsizetype>::max());
        } else if (verb == u"close") {
            m_book.closeAll();
        } else {
            // A misspelled verb ends the whole test program, so it can't pass for a step that
            // changes nothing.
            qFatal("unknown step %s", qPrintable(input));
        }
        // One call can tell several things; the rows have to name them in the order of these
        // checks.
        if (answer.departs)
            told << QStringLiteral("%1 departs").arg(QChar(char16_t(*answer.departs)));
        // TO is the position after the last record: "recalled 0-2" means records 0 and 1, just as
        // "passed 0-3" covers a session of three.
        if (answer.recalled)
            told << QStringLiteral("recalled %1-%2")
                        .arg(answer.recalled->from)
                        .arg(answer.recalled->to);
        if (answer.passed)
            told << QStringLiteral("passed %1-%2").arg(answer.passed->from).arg(answer.passed->to);
        if (answer.refused)
            told << QStringLiteral("refused");
        const qsizetype sent = m_book.sentCount();
        QStringList parts{QString::fromLatin1(PositionBook::stateName(m_book.state())),
                          sent == sentBefore
                              ? QStringLiteral("sent %1").arg(sent)
                              : QStringLiteral("sent %1->%2").arg(sentBefore).arg(sent),
                          QStringLiteral("next ") + nextText()};
        return (parts + told).join(QStringLiteral(", "));
    }

private:
    // Asks without changing the book, so it can run after each step. "B3+" is client B, position
    // 3, with its line.
    QString nextText() const
    {
        const std::optional<PositionBook::Next> next = m_book.next();
        if (!next)
            return QStringLiteral("-");
        const char* mark = next->line == PositionBook::Line::With      ? "+"
                           : next->line == PositionBook::Line::Without ? "-"
                                                                       : "?";
        return QChar(char16_t(next->client)) + QString::number(next->position) +
               QLatin1String(mark);
    }

    // Queues what next() names until it names nothing or `most` is reached. Queueing moves next()
    // on but leaves the sent count alone; that waits for "had". With records 1 and 3 judged old,
    // four records give "queued 0 1- 2 3-".
    QString serve(qsizetype most)
    {
        QStringList queued;
        while (queued.size() < most) {
            std::optional<PositionBook::Next> next = m_book.next();
            if (!next)
                break;
            // An unjudged record can't be queued, so it gets its verdict first. `next` is a copy
            // that still says Unjudged, hence the second question. The verdict stays in the book:
            // when the record comes up again for another client it shows "+", not "?".
            if (next->line == PositionBook::Line::Unjudged) {
                m_book.judged(next->position, false);
                next = m_book.next();
            }
            // A refusal leaves next() where it was, so going on would name the same record again
            // without end.
            if (m_book.queued(next->client, next->position).refused)
                return QStringLiteral("queueing refused");
            const bool passed = next->line == PositionBook::Line::Without;
            queued << QString::number(next->position) + (passed ? QStringLiteral("-") : QString());
        }
        return QStringLiteral("queued ") + queued.join(u' ');
    }

    // One book for all the steps of a table: each row starts from the state the row before it
    // left.
    PositionBook m_book;
};

// Each row: "input => answer".
QString runTable(const QStringList& rows)
{
    QStringList inputs;
    QStringList answers;
    for (const QString& row : rows) {
        // The arrow with its two spaces is four characters long, and trimming drops the padding
        // that lines the rows up. A count change such as "0->2" has no spaces around it and isn't
        // taken for the arrow. Each row must have one.
        const qsizetype arrow = row.indexOf(QStringLiteral(" => "));
        inputs << row.left(arrow).trimmed();
        answers << row.mid(arrow + 4).trimmed();
    }
    // A new book for each table, so no state passes from one test row to the next.
    Drive drive;
    return stepTableFailure([&](const QString& input) { return drive.step(input); }, inputs,
                            answers);
}

} // namespace

class TestPositionBook : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs this with steps() by its name and runs steps() once for each row added here.
    void steps_data();
    void steps();
    void refused();
};

void TestPositionBook::steps_data()
{
    QTest::addColumn<QStringList>("rows");

    // Records 3 and 4 were queued to A but not had, so B gets them again, after A has settled;
    // until then next() names nothing. What A reads while departing still counts (2->3), which is
    // why B starts at 3 and not at 2.
    QTest::newRow("takeover: what the departing client did not read goes on once it settled")
        << QStringList{
               "records 5  => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve      => Serving, sent 0, next -, queued 0 1 2 3 4",
               "had 0 2    => Serving, sent 0->2, next -",
               "admit B    => HandingOver, sent 2, next -, A departs",
               "had 2 3    => HandingOver, sent 2->3, next -",
               "records 6  => HandingOver, sent 3, next -",
               "settle A   => Serving, sent 3, next B3+",
               "serve      => Serving, sent 3, next -, queued 3 4 5",
           };
    // B was queued nothing, yet C waits for its settle too: A settling alone leaves the state at
    // HandingOver.
    QTest::newRow("two takeovers: the newest waits for both departing clients")
        << QStringList{
               "records 3  => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve      => Serving, sent 0, next -, queued 0 1 2",
               "admit B    => HandingOver, sent 0, next -, A departs",
               "admit C    => HandingOver, sent 0, next -, B departs",
               "had 0 1    => HandingOver, sent 0->1, next -",
               "settle A   => HandingOver, sent 1, next -",
               "settle B   => Serving, sent 1, next C1+",
           };
    // A recall ends A's departure as a settle would, so B is served in the same step, from 0. B
    // had read nothing when it is recalled with -1: no range is told and the count stays, but
    // record 0, queued to it, goes to C.
    QTest::newRow("recall: what a web client read goes again, told from where")
        << QStringList{
               "records 3  => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve      => Serving, sent 0, next -, queued 0 1 2",
               "had 0 2    => Serving, sent 0->2, next -",
               "admit B    => HandingOver, sent 2, next -, A departs",
               "recall A 0 => Serving, sent 2->0, next B0+, recalled 0-2",
               "serve 1    => Serving, sent 0, next B1+, queued 0",
               "recall B -1 => Idle, sent 0, next -",
               "admit C    => Serving, sent 0, next C0+",
           };
    // With two records had, position 2 is not had yet, so "resend 2" is not done. After "resend 1"
    // records 1 and 3 go with their lines though both were judged old, and 3 had only been queued.
    // Record 4, added later, still needs its verdict.
    QTest::newRow("resend: from the position on, with lines, also old ones and while departing")
        << QStringList{
               "records 4  => Idle, sent 0, next -",
               "judge 1 old => Idle, sent 0, next -",
               "judge 3 old => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve      => Serving, sent 0, next -, queued 0 1- 2 3-",
               "had 0 2    => Serving, sent 0->2, next -",
               "resend 2   => Serving, sent 2, next -, false",
               "admit B    => HandingOver, sent 2, next -, A departs",
               "resend 1   => HandingOver, sent 2->1, next -",
               "settle A   => Serving, sent 1, next B1+",
               "serve      => Serving, sent 1, next -, queued 1 2 3",
               "records 5  => Serving, sent 1, next B4?",
           };
    // With no newcomer waiting the state is Departing, and settling leads to Idle. Record 1 was
    // queued to A but not had, so B starts there.
    QTest::newRow("departure: a client that leaves; the next one goes on where it stopped")
        << QStringList{
               "records 2  => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve      => Serving, sent 0, next -, queued 0 1",
               "had 0 1    => Serving, sent 0->1, next -",
               "depart A   => Departing, sent 1, next -, A departs",
               "records 3  => Departing, sent 1, next -",
               "settle A   => Idle, sent 1, next -",
               "admit B    => Serving, sent 1, next B1+",
               "serve      => Serving, sent 1, next -, queued 1 2",
           };
    // A second stop while A is departing tells nothing new, and neither does a stop with no
    // client.
    QTest::newRow("Stop: the client departs, what it still reads counts")
        << QStringList{
               "records 2  => Idle, sent 0, next -",
               "stop       => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve      => Serving, sent 0, next -, queued 0 1",
               "stop       => Departing, sent 0, next -, A departs",
               "stop       => Departing, sent 0, next -",
               "had 0 2    => Departing, sent 0->2, next -",
               "settle A   => Idle, sent 2, next -",
           };
    // Record 0 is still on its way when the skip takes the count to 3; the later "had 0 1" lies
    // below the count and changes nothing, without being refused.
    QTest::newRow("skipBacklog: the records there are passed; a resend gives their lines")
        << QStringList{
               "records 3  => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0?",
               "serve 1    => Serving, sent 0, next A1?, queued 0",
               "skip       => Serving, sent 0->3, next -, passed 0-3",
               "skip       => Serving, sent 3, next -",
               "had 0 1    => Serving, sent 3, next -",
               "records 4  => Serving, sent 3, next A3?",
               "resend 1   => Serving, sent 3->1, next A1+",
           };
    // After "anew" the recall takes the count back to 0, yet record 0 is still old ("B0-"), since
    // it was had when the verdicts were dropped. Record 1 was only queued, so it must be judged
    // again ("B1?").
    QTest::newRow("judged anew: records not had yet lose their verdict, had ones keep it")
        << QStringList{
               "records 3  => Idle, sent 0, next -",
               "judge 0 old => Idle, sent 0, next -",
               "judge 2 old => Idle, sent 0, next -",
               "admit A    => Serving, sent 0, next A0-",
               "serve      => Serving, sent 0, next -, queued 0- 1 2-",
               "had 0 1    => Serving, sent 0->1, next -",
               "anew       => Serving, sent 1, next -",
               "recall A 0 => Idle, sent 1->0, next -, recalled 0-1",
               "admit B    => Serving, sent 0, next B0-",
               "serve 1    => Serving, sent 0, next B1?, queued 0-",
           };
}

void TestPositionBook::steps()
{
    QFETCH(QStringList, rows);
    QVERIFY_STEP(runTable(rows));
}

// Each refusal changes nothing and is told as a warning.
void TestPositionBook::refused()
{
    // The steps that succeed set up the next refusals, and each refused row repeats the state,
    // count and next of the row before it. Among the refused are queueing a record not judged yet,
    // one out of turn or one for a client not being served, a second verdict for record 0, a
    // session that shrinks from 2 records to 1, and a second settle of A.
    const QStringList rows{
        "records 2  => Idle, sent 0, next -",
        "settle A   => Idle, sent 0, next -, refused",
        "depart A   => Idle, sent 0, next -, refused",
        "admit A    => Serving, sent 0, next A0?",
        "admit A    => Serving, sent 0, next A0?, refused",
        "queue A 0  => Serving, sent 0, next A0?, refused",
        "judge 0 new => Serving, sent 0, next A0+",
        "queue A 1  => Serving, sent 0, next A0+, refused",
        "queue B 0  => Serving, sent 0, next A0+, refused",
        "admit B    => HandingOver, sent 0, next -, A departs",
        "queue B 0  => HandingOver, sent 0, next -, refused",
        "depart A   => HandingOver, sent 0, next -, refused",
        "judge 0 old => HandingOver, sent 0, next -, refused",
        "records 1  => HandingOver, sent 0, next -, refused",
        "recall C 0 => HandingOver, sent 0, next -, refused",
        "settle A   => Serving, sent 0, next B0+",
        "settle A   => Serving, sent 0, next B0+, refused",
    };
    // Registered before the table runs, one for each refused row, twelve in all. Qt Test fails the
    // test when an expected message doesn't come, so a refusal without its warning is noticed as
    // well.
    for (const QString& row : rows)
        if (row.endsWith(QStringLiteral("refused")))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused")));
    QVERIFY_STEP(runTable(rows));
}

QTEST_GUILESS_MAIN(TestPositionBook)
#include "tst_positionbook.moc"
