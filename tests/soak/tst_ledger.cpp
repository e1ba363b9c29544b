// The soak's books must name every way a line can go wrong, or a passing soak proves nothing.

#include "ledger.h"

#include <QTest>

using namespace mivo::soak;

namespace
{

// A record the writer had acknowledged, with the positions at which the relay took it; {0, 2}
// means it was taken twice.
struct Written {
    qint64 sqn;
    RecordKind kind;
    QList<qsizetype> takenAt; ///< empty: never taken
};

// How the received text differs from the record's proper line. Exact and Unknown both leave it
// unaltered; Unknown marks a number that was never written.
enum class Shape { Exact, OtherTime, CutShort, Unknown };

struct Got {
    int client;
    qint64 sqn;
    Shape shape = Shape::Exact;
};

// How many problems of each sort the verdict should name. The defaults describe books that agree.
struct Expected {
    int lost = 0;
    int repeated = 0;
    int stray = 0;
    int outOfOrder = 0;
    int unacknowledged = 0;
};

// Everything follows from sqn, so verdict() can build the same record again for taking and
// receiving. Times count ten-thousandths of a second: 360000000 is 10:00:00, and record 1 is one
// second later.
WrittenRecord record(qint64 sqn, RecordKind kind)
{
    WrittenRecord r;
    r.id = QStringLiteral("doc%1").arg(sqn);
    r.kind = kind;
    r.bib = 100 + sqn;
    r.sqn = sqn;
    r.channel = 1;
    r.time = 360000000 + sqn * 10000;
    r.writtenAt = 1000 * sqn;
    return r;
}

} // namespace

Q_DECLARE_METATYPE(QList<Written>)
Q_DECLARE_METATYPE(QList<Got>)
Q_DECLARE_METATYPE(Expected)

class TestLedger : public QObject
{
    Q_OBJECT
private slots:
    void expectedLineIsTheProtocolLine();
    void verdict_data();
    void verdict();
};

void TestLedger::expectedLineIsTheProtocolLine()
{
    WrittenRecord r = record(7, RecordKind::Line);
    r.bib = 12345;
    r.channel = 3;
    // 864000000 is a whole day and must drop out of the line. The remaining 45231.2345 s are 12 h
    // 33 min 51.2345 s, printed with a fifth decimal.
    r.time = 864000000 + 452312345; // the next day, 12:33:51.2345
    QCOMPARE(expectedLine(r), QByteArray("TN 12345    7  3 12:33:51.23450 00001\t\r\n"));
    QVERIFY(expectedLine(record(8, RecordKind::Command)).isEmpty());
}

void TestLedger::verdict_data()
{
    QTest::addColumn<QList<Written>>("written");
    QTest::addColumn<QList<Got>>("got");
    QTest::addColumn<Expected>("expected");
    const auto line = RecordKind::Line;

    // The command gives no line, so its absence from the received lines is not a loss.
    QTest::newRow("each once, across two clients")
        << QList<Written>{{1, line, {0}}, {2, RecordKind::Command, {1}}, {3, line, {2}}}
        << QList<Got>{{1, 1}, {2, 3}} << Expected{};
    QTest::newRow("never taken") << QList<Written>{{1, line, {0}}, {2, line, {}}}
                                 << QList<Got>{{1, 1}} << Expected{.lost = 1};
    QTest::newRow("taken, never received") << QList<Written>{{1, line, {0}}, {2, line, {1}}}
                                           << QList<Got>{{1, 2}} << Expected{.lost = 1};
    // The second copy also fails the order check, since it does not come after the first.
    QTest::newRow("twice to one client")
        << QList<Written>{{1, line, {0}}} << QList<Got>{{1, 1}, {1, 1}}
        << Expected{.repeated = 1, .outOfOrder = 1};
    // Here the repeat is in order: the second taking has position 2, after record 2 at position 1.
    QTest::newRow("taken twice, sent again to the next client")
        << QList<Written>{{1, line, {0, 2}}, {2, line, {1}}} << QList<Got>{{1, 1}, {1, 2}, {2, 1}}
        << Expected{.repeated = 1};
    // verdict() builds the received text as if record 2 were a Line, though the books hold it as a
    // TextTime.
    QTest::newRow("a line for a record that gives none")
        << QList<Written>{{1, line, {0}}, {2, RecordKind::TextTime, {1}}}
        << QList<Got>{{1, 1}, {1, 2}} << Expected{.stray = 1};
    QTest::newRow("a line nobody wrote")
        << QList<Written>{{1, line, {0}}} << QList<Got>{{1, 1}, {1, 9, Shape::Unknown}}
        << Expected{.stray = 1};
    // One fault counts twice: the proper line never came, and the one that did belongs to no
    // record.
    QTest::newRow("the record's line, but changed")
        << QList<Written>{{1, line, {0}}} << QList<Got>{{1, 1, Shape::OtherTime}}
        << Expected{.lost = 1, .stray = 1};
    QTest::newRow("a line cut short")
        << QList<Written>{{1, line, {0}}} << QList<Got>{{1, 1}, {1, 1, Shape::CutShort}}
        << Expected{.stray = 1};
    QTest::newRow("swapped within a client")
        << QList<Written>{{1, line, {0}}, {2, line, {1}}} << QList<Got>{{1, 2}, {1, 1}}
        << Expected{.outOfOrder = 1};
    // Order is judged across clients as well: once client 2 has had a line, a later one to client
    // 1 is out of order.
    QTest::newRow("an older client gets a line after the newer one")
        << QList<Written>{{1, line, {0}}, {2, line, {1}}} << QList<Got>{{2, 1}, {1, 2}}
        << Expected{.outOfOrder = 1};
    QTest::newRow("a failed write that reached the database anyway")
        << QList<Written>{{1, line, {0}}} << QList<Got>{{1, 1}, {1, 5}}
        << Expected{.unacknowledged = 1};
}

void TestLedger::verdict()
{
    QFETCH(QList<Written>, written);
    QFETCH(QList<Got>, got);
    QFETCH(Expected, expected);

    Ledger ledger;
    for (const Written& w : written) {
        ledger.acknowledged(record(w.sqn, w.kind));
        for (qsizetype position : w.takenAt)
            ledger.taken(record(w.sqn, w.kind).id, position);
    }
    // Number 5 is a failed write in every row, but only the last row receives its line.
    ledger.unacknowledged(5);
    // Later than any writtenAt in the rows, the highest sqn being 9, and rising by one with each
    // line.
    qint64 at = 100000;
    for (const Got& g : got) {
        WrittenRecord r = record(g.sqn, RecordKind::Line);
        QByteArray text = expectedLine(r);
        if (g.shape == Shape::OtherTime) {
            r.time = *r.time + 1;
            text = expectedLine(r);
        } else if (g.shape == Shape::CutShort) {
            // Takes the line end, the tab and three digits, leaving a line that stops after "00".
            text.chop(6);
        }
        ledger.received(g.client, text, at++);
    }

    const Verdict v = ledger.verdict();
    QCOMPARE(v.lost.size(), expected.lost);
    QCOMPARE(v.repeated.size(), expected.repeated);
    QCOMPARE(v.stray.size(), expected.stray);
    QCOMPARE(v.outOfOrder.size(), expected.outOfOrder);
    QCOMPARE(v.unacknowledged.size(), expected.unacknowledged);
    // Lines of unacknowledged writes are left out of the sum: they are named, but do not fail the
    // run.
    QCOMPARE(v.passed(),
             expected.lost + expected.repeated + expected.stray + expected.outOfOrder == 0);
    // What goes wrong is named by the record's inSqn.
    for (const QString& problem : v.lost + v.repeated)
        QVERIFY2(problem.startsWith(u"inSqn "), qPrintable(problem));
}

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
