// The session's records: appended in order, one signal per append.

#include "sessiontimes.h"

#include <QSignalSpy>
#include <QTest>

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;

namespace
{
Document named(const char* name)
{
    return Document{QString::fromLatin1(name), {}};
}
} // namespace

class TestSessionTimes : public QObject
{
    Q_OBJECT
private slots:
    void appendsInOrder();
};

void TestSessionTimes::appendsInOrder()
{
    SessionTimes times;
    QSignalSpy appended(&times, &SessionTimes::appended);

    times.append(DocumentList{named("a"), named("b")});
    times.append(named("c"));
    times.append(DocumentList{});
    times.append(DocumentList{named("d"), named("e"), named("f")});

    QStringList names;
    for (const Document& doc : times.records())
        names << doc.name;
    QCOMPARE(names.join(u' '), QStringLiteral("a b c d e f"));
    QCOMPARE(times.size(), 6);
    QCOMPARE(times.at(3).name, QStringLiteral("d"));

    // (first, count) per call; appending nothing says nothing.
    QCOMPARE(appended.size(), 3);
    const QList<std::pair<qsizetype, qsizetype>> expected{{0, 2}, {2, 1}, {3, 3}};
    for (int i = 0; i < appended.size(); ++i) {
        QCOMPARE(appended.at(i).at(0).value<qsizetype>(), expected.at(i).first);
        QCOMPARE(appended.at(i).at(1).value<qsizetype>(), expected.at(i).second);
    }
}

QTEST_GUILESS_MAIN(TestSessionTimes)
#include "tst_sessiontimes.moc"
