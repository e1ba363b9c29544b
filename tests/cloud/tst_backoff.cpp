// The delays between attempts to reopen a broken listen.

#include "backoff.h"

#include <QTest>

using namespace mivo::cloud;
using namespace std::chrono_literals;

class TestBackoff : public QObject
{
    Q_OBJECT
private slots:
    void delays_data();
    void delays();
    void resetStartsOver();
};

void TestBackoff::delays_data()
{
    QTest::addColumn<double>("random"); // the same random draw for every step
    QTest::addColumn<QList<qint64>>("expected");

    // 1 s, growing by 1.5, capped at 60 s.
    QTest::newRow("middle of the spread")
        << 0.5 << QList<qint64>{1000,  1500,  2250,  3375,  5062,  7593, 11389,
                                17083, 25624, 38436, 57654, 60000, 60000};
    QTest::newRow("lowest: half") << 0.0 << QList<qint64>{500, 750, 1125, 1687, 2531};
    QTest::newRow("highest: one and a half") << 0.99999 << QList<qint64>{1499, 2249, 3374};
}

void TestBackoff::delays()
{
    QFETCH(double, random);
    QFETCH(QList<qint64>, expected);
    Backoff backoff;
    QList<qint64> actual;
    for (qsizetype i = 0; i < expected.size(); ++i)
        actual << backoff.next(random).count();
    QCOMPARE(actual, expected);
}

void TestBackoff::resetStartsOver()
{
    Backoff backoff(BackoffPolicy{200ms, 2.0, 1000ms, 0.0});
    QCOMPARE(backoff.next(0.3), 200ms);
    QCOMPARE(backoff.next(0.3), 400ms);
    QCOMPARE(backoff.next(0.3), 800ms);
    QCOMPARE(backoff.next(0.3), 1000ms);
    backoff.reset();
    QCOMPARE(backoff.next(0.3), 200ms);
    // No delays at all, as the tests of the follow stream use it.
    backoff.setPolicy(BackoffPolicy{0ms, 1.5, 0ms, 0.5});
    QCOMPARE(backoff.next(0.9), 0ms);
    QCOMPARE(backoff.next(0.9), 0ms);
}

QTEST_GUILESS_MAIN(TestBackoff)
#include "tst_backoff.moc"
