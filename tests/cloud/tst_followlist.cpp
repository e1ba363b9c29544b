// The follow stream's document list, without any service behind it.

#include "followlist.h"

#include <QRandomGenerator>
#include <QTest>

using namespace mivo::cloud;

namespace
{

// Builds a document with the single field v. Steps in operations() leave the value at 0, so there
// only the version passed to upsert() tells one sending of a name from the next.
Document doc(const QString& name, qint64 value = 0)
{
    return Document{name, {{QStringLiteral("v"), value}}};
}

// Reads the names in list order; an empty list gives an empty string, which is what a row expects
// when nothing is left.
QString names(const FollowList& list)
{
    QStringList out;
    for (const Document& d : list.documents())
        out << d.name();
    return out.join(u' ');
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to get its rows, so the two names of a pair must stay matched.
class TestFollowList : public QObject
{
    Q_OBJECT
private slots:
    void operations_data();
    void operations();
    void changeKeepsPositionAndTakesNewFields();
    void agreesWithAPlainList_data();
    void agreesWithAPlainList();
    void replayDoesNotCopyTheList_data();
    void replayDoesNotCopyTheList();
};

// Each step: "+name@version" upsert, "-name" remove, "R" begin a resync, "C" end it, "k" drop
// removed places over the next place of the list only (a pass made a little at a time).
// `changed` has one mark per step: '+' appended, '~' replaced in place, '-' removed (by "-name",
// or anything dropped by "C"), '0' no change. `dropped`: what "C" dropped, in list order.
void TestFollowList::operations_data()
{
    // These names and types must match the QFETCH calls in operations(), and each row must give
    // its values in this order.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("changed");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("dropped");

    QTest::newRow("appends in arrival order") << QStringList{"+c@1", "+a@1", "+b@1"} << "+++"
                                              << "c a b"
                                              << "";
    QTest::newRow("change in place") << QStringList{"+a@1", "+b@1", "+c@1", "+a@2"} << "+++~"
                                     << "a b c"
                                     << "";
    QTest::newRow("same version sent again is no change")
        << QStringList{"+a@1", "+b@1", "+a@1"} << "++0"
        << "a b"
        << "";
    // Version -1 never counts as equal, not even to another -1, so the second sending is a
    // replacement where the row above gets no change.
    QTest::newRow("unknown version always changes") << QStringList{"+a@-1", "+a@-1"} << "+~"
                                                    << "a"
                                                    << "";
    QTest::newRow("remove middle, later ones move up")
        << QStringList{"+a@1", "+b@1", "+c@1", "-b", "+d@1"} << "+++-+"
        << "a c d"
        << "";
    QTest::newRow("remove unknown is no change") << QStringList{"+a@1", "-x"} << "+0"
                                                 << "a"
                                                 << "";
    // Removal forgets the old position: a was first, but coming back with the same version it is
    // appended after b.
    QTest::newRow("removed then back goes to the end")
        << QStringList{"+a@1", "+b@1", "-a", "+a@1"} << "++-+"
        << "b a"
        << "";
    // A document counts as sent again even when its version is unchanged: a and c give 0 during
    // the resync, yet only b, which was not sent, is dropped by C.
    QTest::newRow("resync drops what was not sent again")
        << QStringList{"+a@1", "+b@1", "+c@1", "R", "+a@1", "+c@1", "+d@1", "C"} << "+++000+-"
        << "a c d"
        << "b";
    QTest::newRow("resync drops several, reported in list order")
        << QStringList{"+d@1", "+a@1", "+c@1", "+b@1", "R", "+c@1", "C"} << "++++00-"
        << "c"
        << "d a b";
    QTest::newRow("resync with everything sent again changes nothing")
        << QStringList{"+a@1", "+b@1", "R", "+a@1", "+b@1", "C"} << "++0000"
        << "a b"
        << "";
    QTest::newRow("resync of an emptied collection")
        << QStringList{"+a@1", "+b@1", "R", "C"} << "++0-"
        << ""
        << "a b";
    // The removal of a is reported by its own step, so C must not report it again; b was sent
    // again, which leaves C nothing to drop and its mark at 0.
    QTest::newRow("remove during resync")
        << QStringList{"+a@1", "+b@1", "R", "-a", "+b@1", "C"} << "++0-00"
        << "b"
        << "";
    // A second R continues the open resync and does not start the count afresh. Here a was
    // confirmed before it and b after it, so both stay and only c goes.
    QTest::newRow("second reset keeps what was sent again since the first")
        << QStringList{"+a@1", "+b@1", "+c@1", "R", "+a@1", "R", "+b@1", "C"} << "+++0000-"
        << "a b"
        << "c";
    QTest::newRow("remove first, middle and last")
        << QStringList{"+a@1", "+b@1", "+c@1", "+d@1", "+e@1", "-a", "-c", "-e"} << "+++++---"
        << "b d"
        << "";
    // With a and b gone from in front of c, the change to c must still find its entry and keep it
    // ahead of the newly appended d.
    QTest::newRow("removals, then an append and a change")
        << QStringList{"+a@1", "+b@1", "+c@1", "-a", "-b", "+d@1", "+c@2"} << "+++--+~"
        << "c d"
        << "";
    QTest::newRow("removed twice") << QStringList{"+a@1", "+b@1", "-a", "-a"} << "++-0"
                                   << "b"
                                   << "";
    QTest::newRow("all removed, then the same names again")
        << QStringList{"+a@1", "+b@1", "-b", "-a", "+b@1", "+a@1"} << "++--++"
        << "b a"
        << "";
    // Of the four documents, b and c are removed by name and d is sent again, so C drops and
    // reports only a.
    QTest::newRow("removals before and during a resync")
        << QStringList{"+a@1", "+b@1", "+c@1", "+d@1", "-b", "R", "+d@1", "-c", "C"}
        << "++++-00--"
        << "d"
        << "a";
    QTest::newRow("second reset with nothing after it")
        << QStringList{"+a@1", "+b@1", "R", "+a@1", "+b@1", "R", "C"} << "++00000"
        << "a b"
        << "";
    QTest::newRow("end without begin is no change") << QStringList{"+a@1", "C"} << "+0"
                                                    << "a"
                                                    << "";
    // Removals fall both before and after the places already passed, with an append and a change
    // between them. Ten k steps against six documents also cover compact() being called more often
    // than there are places, and g must still land at the end.
    QTest::newRow("a pass a place at a time, with removals, appends and changes meanwhile")
        << QStringList{"+a@1", "+b@1", "+c@1", "+d@1", "+e@1", "-b", "k", "k", "k", "-a",
                       "-d", "+f@1", "k", "+c@2", "k", "-f", "k", "k", "k", "k", "k", "+g@1"}
        << "+++++-000--+0~0-00000+"
        << "c e g"
        << "";
    // The pass is left partly done when the resync begins, so the confirmation of c has to survive
    // the k that follows. C then reports d alone, since a and b were removed by name.
    QTest::newRow("a resync in the middle of a pass")
        << QStringList{"+a@1", "+b@1", "+c@1", "+d@1", "-a", "k", "k", "R", "+c@1", "-b", "k",
                       "+e@1", "C"}
        << "++++-0000-0+-"
        << "c e"
        << "d";
}

void TestFollowList::operations()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, changed);
    QFETCH(QString, order);
    QFETCH(QString, dropped);

    FollowList list;
    QString marks;
    QStringList droppedNames;
    for (const QString& step : steps) {
        QChar mark = u'0';
        if (step == u"k") {
            // compact() must not be visible from outside, so the step keeps the mark 0 and any
            // effect would show up in the later marks or the final order.
            list.compact(1);
        } else if (step == u"R") {
            list.beginResync();
        } else if (step == u"C") {
            const QStringList gone = list.endResync();
            droppedNames += gone;
            if (!gone.isEmpty())
                mark = u'-';
        } else if (step.startsWith(u'-')) {
            if (list.remove(step.mid(1)))
                mark = u'-';
        } else {
            // "+a@-1" splits into "a" and "-1". Every upsert step needs its @version part, because
            // parts[1] is read without a check, and a name cannot contain @.
            const QStringList parts = step.mid(1).split(u'@');
            switch (list.upsert(doc(parts[0]), parts[1].toLongLong())) {
            case FollowList::Upsert::Appended:
                mark = u'+';
                break;
            case FollowList::Upsert::Replaced:
                mark = u'~';
                break;
            case FollowList::Upsert::Unchanged:
                break;
            }
        }
        marks += mark;
    }
    QCOMPARE(marks, changed);
    QCOMPARE(names(list), order);
    QCOMPARE(droppedNames.join(u' '), dropped);
    // The index agrees with the list after every kind of step.
    for (qsizetype i = 0; i < list.size(); ++i)
        QCOMPARE(list.indexOf(list.documents().at(i).name()), i);
    // No row ever adds x, so it stands for an unknown name: contains() is false and indexOf()
    // gives -1.
    QVERIFY(!list.contains(QStringLiteral("x")));
    QCOMPARE(list.indexOf(QStringLiteral("x")), -1);
}

void TestFollowList::changeKeepsPositionAndTakesNewFields()
{
    FollowList list;
    list.upsert(doc("a", 1), 1);
    list.upsert(doc("b", 2), 1);
    list.upsert(doc("c", 3), 1);
    QCOMPARE(list.upsert(doc("b", 20), 2), FollowList::Upsert::Replaced);
    QCOMPARE(list.documents().at(1).field("v").toLongLong(), 20);
    // Removing a moves c from position 2 to 1. The list is not read before the next upsert, so the
    // new fields of c must reach the right entry while the removal is still fresh.
    QVERIFY(list.remove("a"));
    QCOMPARE(list.upsert(doc("c", 30), 2), FollowList::Upsert::Replaced);
    QCOMPARE(names(list), QStringLiteral("b c"));
    QCOMPARE(list.documents().at(1).field("v").toLongLong(), 30);
}

// A long random mix of appends, changes, removals and resyncs, checked against a plain list of
// names: the size and membership after every step, the list and every position only every
// `lookEvery` steps (removals pile up in between, as in a batch of deletions).
void TestFollowList::agreesWithAPlainList_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("removeShare"); // percent of the steps that remove
    QTest::addColumn<int>("lookEvery");
    QTest::addColumn<int>("compactShare"); // percent of the steps followed by a bit of a pass

    QTest::newRow("mixed, looked at every step") << 1u << 30 << 1 << 0;
    QTest::newRow("mixed, looked at every 50th") << 2u << 30 << 50 << 0;
    QTest::newRow("mostly removals, looked at every 200th") << 3u << 70 << 200 << 0;
    QTest::newRow("mostly removals, looked at rarely") << 4u << 60 << 5000 << 0;
    QTest::newRow("passes made a little at a time, looked at every 50th")
        << 5u << 40 << 50 << 30;
    QTest::newRow("passes made a little at a time, looked at rarely") << 6u << 60 << 5000 << 60;
}

void TestFollowList::agreesWithAPlainList()
{
    QFETCH(quint32, seed);
    QFETCH(int, removeShare);
    QFETCH(int, lookEvery);
    QFETCH(int, compactShare);
    // A fixed seed makes a failing row repeat exactly. Adding, dropping or reordering draws
    // changes the whole sequence of steps for that seed.
    QRandomGenerator random(seed);
    FollowList list;
    QStringList model;
    int nextName = 0;
    // The size is compared before documents() is read. The macros in here return from the lambda
    // only, which is why the loop asks for the test's state after calling it.
    const auto check = [&](int step, bool look) {
        QVERIFY2(list.size() == model.size(), qPrintable(QString::number(step)));
        if (!look)
            return;
        QStringList names;
        for (const Document& d : list.documents())
            names << d.name();
        QCOMPARE(names, model);
        for (qsizetype i = 0; i < model.size(); ++i)
            if (list.indexOf(model.at(i)) != i)
                QFAIL(qPrintable(QStringLiteral("step %1: %2 not at %3").arg(step).arg(model.at(i)).arg(i)));
    };
    for (int step = 0; step < 6000; ++step) {
        // The roll is 0 to 99. With removeShare 30, rolls 0 to 29 remove, 30 to 39 replace, 99
        // makes a resync and the rest append. An empty model always appends. removeShare must stay
        // below 90, or roll 99 would be taken by the replace branch.
        const int roll = int(random.bounded(100));
        if (roll < removeShare && !model.isEmpty()) {
            const QString name = model.takeAt(random.bounded(int(model.size())));
            QVERIFY(list.remove(name));
            QVERIFY(!list.contains(name));
            // A second removal of the same name must report that nothing was removed.
            QVERIFY(!list.remove(name));
        } else if (roll < removeShare + 10 && !model.isEmpty()) {
            const qsizetype at = random.bounded(int(model.size()));
            QCOMPARE(list.upsert(doc(model.at(at), step), step), FollowList::Upsert::Replaced);
            // The position is asked for before documents() is read, possibly with removals just
            // made in front of it. This branch reads the list whatever lookEvery says.
            QCOMPARE(list.indexOf(model.at(at)), at);
            QCOMPARE(list.documents().at(at).field("v").toLongLong(), step);
        } else if (roll == 99 && !model.isEmpty()) {
            // A resync that sends about half again.
            list.beginResync();
            QStringList kept;
            for (const QString& name : std::as_const(model)) {
                if (random.bounded(2) == 0)
                    continue;
                kept << name;
                // Version -1 makes the document count as sent again whatever version the list
                // holds for it.
                list.upsert(doc(name), -1);
            }
            // Collected in model order because endResync() reports in list order, and before model
            // is overwritten with the kept names.
            QStringList gone;
            for (const QString& name : std::as_const(model))
                if (!kept.contains(name))
                    gone << name;
            QCOMPARE(list.endResync(), gone);
            model = kept;
        } else {
            // The counter only grows, so a name never returns here after removal; operations()
            // covers that case.
            const QString name = QStringLiteral("d%1").arg(nextName++);
            QCOMPARE(list.upsert(doc(name), 1), FollowList::Upsert::Appended);
            model << name;
        }
        // Rows with a share of 0 skip the draw altogether. The upper bound is exclusive, so a bit
        // of a pass is 1 to 7 places.
        if (compactShare > 0 && int(random.bounded(100)) < compactShare)
            list.compact(random.bounded(1, 8));
        // With lookEvery 50 the full look comes after steps 49, 99 and so on; with 5000 it comes
        // once, after step 4999.
        check(step, (step + 1) % lookEvery == 0);
        if (QTest::currentTestFailed())
            return;
    }
    // A last full look, labelled -1, covers the steps since the previous one, such as the final
    // 1000 when lookEvery is 5000.
    check(-1, true);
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
    // Kept as a pointer, since a copy of an implicitly shared Qt list would itself make the next
    // append detach and move the storage.
    const DocumentList* handedOut = &list.documents();
    int storageMoves = 0;
    // Starting from null counts the first allocation as a move. Doubling from one place passes
    // 20000 after 15 steps, far below the limit of 64.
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
        QCOMPARE(list.upsert(doc(QStringLiteral("d%1").arg(i)), 1), FollowList::Upsert::Unchanged);
    // Every name was sent again, so nothing may be dropped, and the storage compared next must
    // still be the one seen after the last append.
    QVERIFY(list.endResync().isEmpty());
    QCOMPARE(list.documents().constData(), storage);
}

// No window system is needed, so the main function made here sets up a core application only. The
// moc include must follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFollowList)
#include "tst_followlist.moc"
