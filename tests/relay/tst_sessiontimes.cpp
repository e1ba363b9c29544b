// The session's records: appended in order, one signal per append, each record's line made
// when it is asked for and counted among the lines only when there is one.

#include <sessiontimes.h>

#include <recorddocument.h>

#include <QSignalSpy>
#include <QTest>

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;

namespace
{
// A record of bib `bib` at 10:00:00 plus bib seconds; msgCmd 1 gives no line.
Document named(const char* name, qint64 bib = 1, qint64 msgCmd = 0)
{
    return mivo::testsupport::RecordDocument(bib)
        .named(QString::fromLatin1(name))
        .with("msgCmd", msgCmd);
}
} // namespace

class TestSessionTimes : public QObject
{
    Q_OBJECT
private slots:
    void appendsInOrder();
    void linesMadeOnceInOrder();
};

void TestSessionTimes::appendsInOrder()
{
    SessionTimes times;
    QSignalSpy appended(&times, &SessionTimes::appended);

    times.append(DocumentList{named("a"), named("b")});
    times.append(DocumentList{named("c")});
    times.append(DocumentList{});
    times.append(DocumentList{named("d"), named("e"), named("f")});

    QStringList names;
    for (const TimeRecord& record : times.records())
        names << record.document.name();
    QCOMPARE(names.join(u' '), QStringLiteral("a b c d e f"));
    QCOMPARE(times.size(), 6);
    QCOMPARE(times.at(3).document.name(), QStringLiteral("d"));

    // (first, count) per call; appending nothing says nothing.
    QCOMPARE(appended.size(), 3);
    const QList<std::pair<qsizetype, qsizetype>> expected{{0, 2}, {2, 1}, {3, 3}};
    for (int i = 0; i < appended.size(); ++i) {
        QCOMPARE(appended.at(i).at(0).value<qsizetype>(), expected.at(i).first);
        QCOMPARE(appended.at(i).at(1).value<qsizetype>(), expected.at(i).second);
    }
}

// Records without a line are held and counted, but only the others count among the lines,
// oldest first.
void TestSessionTimes::linesMadeOnceInOrder()
{
    SessionTimes times;
    times.append(DocumentList{named("a", 1), named("device", 2, 1), named("b", 3)});
    times.append(DocumentList{named("c", 4), named("device2", 5, 7)});

    QCOMPARE(times.size(), 5);
    QCOMPARE(times.lineCount(), 3);
    QCOMPARE(times.lineAt(0), QByteArray("TN    1    1  1 10:00:01.00000 00000\t\r\n"));
    QCOMPARE(times.lineAt(1), QByteArray("TN    3    3  1 10:00:03.00000 00000\t\r\n"));
    QCOMPARE(times.lineAt(2), QByteArray("TN    4    4  1 10:00:04.00000 00000\t\r\n"));
    QVERIFY(times.at(1).line().isEmpty());
    QVERIFY(times.at(4).line().isEmpty());
}

QTEST_GUILESS_MAIN(TestSessionTimes)
#include "tst_sessiontimes.moc"
