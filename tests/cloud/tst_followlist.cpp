// The follow stream's document list, without any service behind it.

#include "followlist.h"

#include <QTest>

using namespace mivo::cloud;

namespace
{

Document doc(const QString& name, qint64 value = 0)
{
    return Document{name, {{QStringLiteral("v"), value}}};
}

QString names(const FollowList& list)
{
    QStringList out;
    for (const Document& d : list.documents())
        out << d.name;
    return out.join(u' ');
}

} // namespace

class TestFollowList : public QObject
{
    Q_OBJECT
private slots:
    void operations_data();
    void operations();
    void changeKeepsPositionAndTakesNewFields();
    void replayDoesNotCopyTheList_data();
    void replayDoesNotCopyTheList();
};

// Each step: "+name@version" upsert, "-name" remove, "R" begin a resync, "C" end it.
// `changed` has one flag per step: did the list change?
void TestFollowList::operations_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("changed");
    QTest::addColumn<QString>("order");

    QTest::newRow("appends in arrival order") << QStringList{"+c@1", "+a@1", "+b@1"} << "111"
                                              << "c a b";
    QTest::newRow("change in place") << QStringList{"+a@1", "+b@1", "+c@1", "+a@2"} << "1111"
                                     << "a b c";
    QTest::newRow("same version sent again is no change")
        << QStringList{"+a@1", "+b@1", "+a@1"} << "110"
        << "a b";
    QTest::newRow("unknown version always changes") << QStringList{"+a@-1", "+a@-1"} << "11"
                                                    << "a";
    QTest::newRow("remove middle, later ones move up")
        << QStringList{"+a@1", "+b@1", "+c@1", "-b", "+d@1"} << "11111"
        << "a c d";
    QTest::newRow("remove unknown is no change") << QStringList{"+a@1", "-x"} << "10"
                                                 << "a";
    QTest::newRow("removed then back goes to the end")
        << QStringList{"+a@1", "+b@1", "-a", "+a@1"} << "1111"
        << "b a";
    QTest::newRow("resync drops what was not sent again")
        << QStringList{"+a@1", "+b@1", "+c@1", "R", "+a@1", "+c@1", "+d@1", "C"} << "11100011"
        << "a c d";
    QTest::newRow("resync with everything sent again changes nothing")
        << QStringList{"+a@1", "+b@1", "R", "+a@1", "+b@1", "C"} << "110000"
        << "a b";
    QTest::newRow("resync of an emptied collection")
        << QStringList{"+a@1", "+b@1", "R", "C"} << "1101"
        << "";
    QTest::newRow("remove during resync")
        << QStringList{"+a@1", "+b@1", "R", "-a", "+b@1", "C"} << "110100"
        << "b";
    QTest::newRow("second reset keeps what was sent again since the first")
        << QStringList{"+a@1", "+b@1", "+c@1", "R", "+a@1", "R", "+b@1", "C"} << "11100001"
        << "a b";
    QTest::newRow("second reset with nothing after it")
        << QStringList{"+a@1", "+b@1", "R", "+a@1", "+b@1", "R", "C"} << "1100000"
        << "a b";
    QTest::newRow("end without begin is no change") << QStringList{"+a@1", "C"} << "10"
                                                    << "a";
}

void TestFollowList::operations()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, changed);
    QFETCH(QString, order);

    FollowList list;
    QString flags;
    for (const QString& step : steps) {
        bool didChange = false;
        if (step == u"R") {
            list.beginResync();
        } else if (step == u"C") {
            didChange = list.endResync();
        } else if (step.startsWith(u'-')) {
            didChange = list.remove(step.mid(1));
        } else {
            const QStringList parts = step.mid(1).split(u'@');
            didChange = list.upsert(doc(parts[0]), parts[1].toLongLong());
        }
        flags += didChange ? u'1' : u'0';
    }
    QCOMPARE(flags, changed);
    QCOMPARE(names(list), order);
    // The index agrees with the list after every kind of step.
    for (const Document& d : list.documents())
        QVERIFY(list.contains(d.name));
    QVERIFY(!list.contains(QStringLiteral("x")));
}

void TestFollowList::changeKeepsPositionAndTakesNewFields()
{
    FollowList list;
    list.upsert(doc("a", 1), 1);
    list.upsert(doc("b", 2), 1);
    list.upsert(doc("c", 3), 1);
    QVERIFY(list.upsert(doc("b", 20), 2));
    QCOMPARE(list.documents().at(1).field("v").toLongLong(), 20);
    QVERIFY(list.remove("a"));
    QVERIFY(list.upsert(doc("c", 30), 2));
    QCOMPARE(names(list), QStringLiteral("b c"));
    QCOMPARE(list.documents().at(1).field("v").toLongLong(), 30);
}

// Appending N documents must not copy the list once per document: the list handed out is always
// the same object and its storage moves only when it grows geometrically.
void TestFollowList::replayDoesNotCopyTheList_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("10000") << 10000;
    QTest::newRow("20000") << 20000;
}

void TestFollowList::replayDoesNotCopyTheList()
{
    QFETCH(int, count);
    FollowList list;
    const DocumentList* handedOut = &list.documents();
    int storageMoves = 0;
    const Document* storage = nullptr;
    for (int i = 0; i < count; ++i) {
        list.upsert(doc(QStringLiteral("d%1").arg(i)), 1);
        QCOMPARE(&list.documents(), handedOut);
        if (list.documents().constData() != storage) {
            storage = list.documents().constData();
            ++storageMoves;
        }
    }
    QCOMPARE(list.size(), count);
    // Geometric growth moves the storage about log(N) times; a copy per event would be N.
    QVERIFY2(storageMoves < 64, qPrintable(QString::number(storageMoves)));
    // Sending them all again in place moves nothing.
    list.beginResync();
    for (int i = 0; i < count; ++i)
        QVERIFY(!list.upsert(doc(QStringLiteral("d%1").arg(i)), 1));
    QVERIFY(!list.endResync());
    QCOMPARE(list.documents().constData(), storage);
}

QTEST_GUILESS_MAIN(TestFollowList)
#include "tst_followlist.moc"
