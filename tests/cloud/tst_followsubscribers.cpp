// How a listen's events reach its subscribers: first lists, current, and cancels from inside
// handlers, without any service behind it.

#include "followsubscribers.h"

#include <QTest>

using namespace mivo::cloud;

namespace
{

// Subscribers named A, B, C... that log every call as "A:what".
struct Fixture {
    FollowSubscribers subscribers;
    std::map<QString, std::shared_ptr<FollowSubscriber>> byName;
    QStringList log;
    std::function<void(const QString&)> onFirstCall; // what the next handler call does too

    void add(const QString& name)
    {
        FollowHandlers h;
        h.onData = [this, name](const DocumentList& list, const FollowChange& c) {
            called(name, c.restarted ? QStringLiteral("first%1").arg(list.size())
                                     : QStringLiteral("from%1").arg(c.appendedFrom));
        };
        h.onCurrent = [this, name] { called(name, QStringLiteral("current")); };
        h.onInterrupted = [this, name](const CloudError&) { called(name, "interrupted"); };
        h.onError = [this, name](const CloudError&) { called(name, "error"); };
        h.onFinished = [this, name] { called(name, "finished"); };
        byName[name] = subscribers.add(std::move(h));
    }
    void cancel(const QString& name)
    {
        subscribers.cancel(byName.at(name).get());
        byName.erase(name); // the subscriber's owner is gone with it
    }
    void called(const QString& name, const QString& what)
    {
        log << name + u':' + what;
        if (auto once = std::exchange(onFirstCall, {}))
            once(name);
    }
};

DocumentList documents(int count)
{
    DocumentList list;
    for (int i = 0; i < count; ++i)
        list.append(Document(QStringLiteral("d%1").arg(i)));
    return list;
}

} // namespace

class TestFollowSubscribers : public QObject
{
    Q_OBJECT
private slots:
    void firstListsAndCurrent();
    void cancelFromAHandler_data();
    void cancelFromAHandler();
};

void TestFollowSubscribers::firstListsAndCurrent()
{
    Fixture f;
    f.add("A");
    const DocumentList one = documents(1);
    const DocumentList two = documents(2);
    f.subscribers.data(one, {false, 0, {}, {}});
    f.add("B"); // joins before it had its turn to catch up: the next event is its first list
    f.subscribers.data(two, {false, 1, {}, {}});
    f.subscribers.current(two, 1);
    f.subscribers.current(two, 1); // told once per current stretch
    f.subscribers.catchUp(*f.byName["B"], two, 1);
    f.add("C");
    f.subscribers.catchUp(*f.byName["C"], two, 1);
    f.subscribers.catchUp(*f.byName["C"], two, 1);
    f.subscribers.current(two, 2);
    f.add("D"); // a late joiner on a current listen with nothing in it
    f.subscribers.catchUp(*f.byName["D"], {}, 2);
    f.add("E"); // ... and on one that has not caught up
    f.subscribers.catchUp(*f.byName["E"], {}, 0);
    QCOMPARE(f.log,
             (QStringList{"A:first1", "A:from1", "B:first2", "A:current", "B:current", "C:first2",
                          "C:current", "A:current", "B:current", "C:current", "D:current"}));
}

// A's handler, at its first call, cancels the named subscriptions.
void TestFollowSubscribers::cancelFromAHandler_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QStringList>("cancels");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("delivery, another")
        << "data" << QStringList{"B"} << QStringList{"A:from0", "C:from0"};
    QTest::newRow("delivery, its own")
        << "data" << QStringList{"A"} << QStringList{"A:from0", "B:from0", "C:from0"};
    QTest::newRow("delivery, all")
        << "data" << QStringList{"A", "B", "C"} << QStringList{"A:from0"};
    QTest::newRow("current, another")
        << "current" << QStringList{"C"} << QStringList{"A:current", "B:current"};
    QTest::newRow("interrupted, another")
        << "interrupted" << QStringList{"B"} << QStringList{"A:interrupted", "C:interrupted"};
    QTest::newRow("finish, another")
        << "finish" << QStringList{"B"}
        << QStringList{"A:error", "A:error", "A:finished", "C:error", "C:error", "C:finished"};
    QTest::newRow("finish, its own") << "finish" << QStringList{"A"}
                                     << QStringList{"A:error", "B:error", "B:error",   "B:finished",
                                                    "C:error", "C:error", "C:finished"};
    QTest::newRow("finish, all") << "finish" << QStringList{"C", "B", "A"}
                                 << QStringList{"A:error"};
}

void TestFollowSubscribers::cancelFromAHandler()
{
    QFETCH(QString, event);
    QFETCH(QStringList, cancels);
    QFETCH(QStringList, expected);

    Fixture f;
    for (const char* name : {"A", "B", "C"})
        f.add(name);
    const DocumentList empty;
    f.subscribers.data(documents(1), {}); // every one has had its first list
    f.log.clear();
    f.onFirstCall = [&](const QString&) {
        for (const QString& name : cancels)
            f.cancel(name);
    };
    if (event == u"data")
        f.subscribers.data(empty, {false, 0, {}, {QStringLiteral("d0")}});
    else if (event == u"current")
        f.subscribers.current(empty, 1);
    else if (event == u"interrupted")
        f.subscribers.interrupted({QStringLiteral("UNAVAILABLE: cut"), 14});
    else
        f.subscribers.finish(
            {{QStringLiteral("UNAVAILABLE: 1"), 14}, {QStringLiteral("UNAVAILABLE: 2"), 14}});
    QCOMPARE(f.log, expected);
    // Who is left after the finish or the cancels, gets what comes next.
    f.log.clear();
    f.subscribers.interrupted({QStringLiteral("UNAVAILABLE: again"), 14});
    QStringList left;
    for (const char* name : {"A", "B", "C"})
        if (event != u"finish" && !cancels.contains(QLatin1String(name)))
            left << QString::fromLatin1(name) + QStringLiteral(":interrupted");
    QCOMPARE(f.log, left);
}

QTEST_GUILESS_MAIN(TestFollowSubscribers)
#include "tst_followsubscribers.moc"
