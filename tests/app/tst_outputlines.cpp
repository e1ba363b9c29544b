// The output box's lines as the view asks for them: which line a menu is for, what it shows,
// and what the selection is when the menu opens.

#include <outputlines.h>
#include <sessiontimes.h>

#include <recorddocument.h>

#include <QTest>

using mivo::app::OutputLines;
using mivo::cloud::DocumentList;
using mivo::relay::SessionTimes;

class TestOutputLines : public QObject
{
    Q_OBJECT
private slots:
    void menuRow_data();
    void menuRow();
    void markForMenu_data();
    void markForMenu();
    void shownLineOutOfSight();
};

namespace
{

// Ten lines: row 0 is the newest (bib 10), row 9 the oldest (bib 1).
void fill(SessionTimes& times)
{
    DocumentList records;
    for (int bib = 1; bib <= 10; ++bib)
        records << mivo::testsupport::RecordDocument(bib);
    times.append(records);
}

// Selects rows `from` to `to` (none when from is -1).
void selectRows(OutputLines& lines, int from, int to)
{
    if (from < 0)
        return;
    lines.select(from, false);
    lines.select(to, true);
}

} // namespace

void TestOutputLines::menuRow_data()
{
    QTest::addColumn<int>("selectedFrom"); // -1: nothing selected
    QTest::addColumn<int>("selectedTo");
    QTest::addColumn<int>("firstInSight"); // -1: no row in sight
    QTest::addColumn<int>("lastInSight");  // -1: the rows reach below the box's end
    QTest::addColumn<int>("row");

    QTest::newRow("nothing selected: the top row in sight") << -1 << -1 << 3 << 6 << 3;
    QTest::newRow("a selected row in sight") << 5 << 5 << 3 << 6 << 5;
    QTest::newRow("the first selected row in sight") << 1 << 8 << 3 << 6 << 3;
    QTest::newRow("selected rows out of sight only") << 7 << 9 << 2 << 5 << 2;
    QTest::newRow("selected above the rows in sight") << 0 << 1 << 4 << 7 << 4;
    QTest::newRow("rows to the end, one selected") << 9 << 9 << 6 << -1 << 9;
    QTest::newRow("no row in sight") << 2 << 2 << -1 << -1 << -1;
}

void TestOutputLines::menuRow()
{
    QFETCH(int, selectedFrom);
    QFETCH(int, selectedTo);
    QFETCH(int, firstInSight);
    QFETCH(int, lastInSight);
    SessionTimes times;
    fill(times);
    OutputLines lines(times);
    selectRows(lines, selectedFrom, selectedTo);

    QTEST(lines.menuRow(firstInSight, lastInSight), "row");
}

void TestOutputLines::markForMenu_data()
{
    QTest::addColumn<int>("selectedFrom");
    QTest::addColumn<int>("selectedTo");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("selectedText"); // what "Copy" then copies

    QTest::newRow("an unselected row alone") << 2 << 4 << 7 << "TN    3    3  1 10:00:03.00000 00000";
    QTest::newRow("a row of the selection keeps it")
        << 2 << 3 << 3
        << "TN    8    8  1 10:00:08.00000 00000\nTN    7    7  1 10:00:07.00000 00000";
    QTest::newRow("no row leaves the selection") << 0 << 0 << -1
                                                  << "TN   10   10  1 10:00:10.00000 00000";
}

void TestOutputLines::markForMenu()
{
    QFETCH(int, selectedFrom);
    QFETCH(int, selectedTo);
    QFETCH(int, row);
    SessionTimes times;
    fill(times);
    OutputLines lines(times);
    selectRows(lines, selectedFrom, selectedTo);

    lines.markForMenu(row);

    QTEST(lines.selectedText(), "selectedText");
}

// The line a menu names comes from the lines, not from what the view has laid out.
void TestOutputLines::shownLineOutOfSight()
{
    SessionTimes times;
    fill(times);
    OutputLines lines(times);

    QCOMPARE(lines.shownLine(9), QStringLiteral("TN    1    1  1 10:00:01.00000 00000"));
    QCOMPARE(lines.shownLine(0), lines.data(lines.index(0), OutputLines::LineRole).toString());
    QCOMPARE(lines.shownLine(10), QString());
    QCOMPARE(lines.shownLine(-1), QString());
}

QTEST_GUILESS_MAIN(TestOutputLines)
#include "tst_outputlines.moc"
