// The protocol lines as the main screen shows them: newest first.

#include "outputtext.h"

#include <QSignalSpy>
#include <QTest>

using namespace mivo::relay;

// Takes one OutputText through filling, clearing and filling again, comparing its text and line
// count with the signals it emitted.
class TestOutputText : public QObject
{
    Q_OBJECT
private slots:
    void newestFirst();
};

void TestOutputText::newestFirst()
{
    OutputText output;
    // Spies record only what is emitted after they are attached, so both come before the first
    // prepend.
    QSignalSpy prepended(&output, &OutputText::linePrepended);
    QSignalSpy cleared(&output, &OutputText::cleared);
    QCOMPARE(output.text(), QString());

    output.prepend(QStringLiteral("TN    1\t\r\n"));
    output.prepend(QStringLiteral("TN    2\t\r\n"));
    output.prepend(QStringLiteral("TN    3\t\r\n"));
    // Each line brings its own line ending, so the text is the three joined with no separator.
    QCOMPARE(output.text(), QStringLiteral("TN    3\t\r\nTN    2\t\r\nTN    1\t\r\n"));
    QCOMPARE(output.lineCount(), 3);
    QCOMPARE(prepended.size(), 3);
    // The signal carries just the added line, not the whole text.
    QCOMPARE(prepended.last().first().toString(), QStringLiteral("TN    3\t\r\n"));

    output.clear();
    QCOMPARE(output.text(), QString());
    QCOMPARE(output.lineCount(), 0);
    QCOMPARE(cleared.size(), 1);
    // Lines from before the clear must not reappear beneath this one.
    output.prepend(QStringLiteral("TN    4\t\r\n"));
    QCOMPARE(output.text(), QStringLiteral("TN    4\t\r\n"));
}

QTEST_GUILESS_MAIN(TestOutputText)
#include "tst_outputtext.moc"
