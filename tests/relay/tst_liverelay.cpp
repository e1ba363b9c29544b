// The whole relay path against the local cloud and a real TCP client: records written into
// Firestore reach the client once each, as protocol lines, a session of many pages oldest first,
// through renewals, deletions, a failed initial load and an emulator that goes away and comes
// back.

#include <sessionrelay.h>

#include <expectedline.h>
#include <firebaseauth.h>
#include <firestore.h>
#include <forwardingsubscription.h>
#include <localcloud.h>
#include <quiet.h>
#include <relayclient.h>
#include <relaytestsettings.h>
#include <tokenstore.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QScopeGuard>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QTest>
#include <algorithm>

using namespace mivo;
using relay::SessionFeed;
using testsupport::LocalCloud;
using testsupport::orderOf;

namespace
{

const QString password = QStringLiteral("secret-pass-1");
constexpr int waitMs = 60000;

qint64 timeOf(int bib)
{
    return 360000000 + qint64(bib) * 10000; // 10:00:00 plus bib seconds
}

QJsonObject record(int bib)
{
    return LocalCloud::timeRecord(bib, bib, 1, timeOf(bib));
}

QByteArray lineOf(int bib)
{
    return testsupport::expectedLine(bib, bib, 1, timeOf(bib));
}

using Client = testsupport::RelayClient;

// The cloud as a slow or failing network shows it to the relay: the load fails a number of
// times first, its answer waits until released, and the live list opens only when released.
class GatedDatabase final : public cloud::Database
{
public:
    explicit GatedDatabase(cloud::Database& inner) : m_inner(inner) {}

    int failLoads = 0;
    bool holdLoad = false;
    bool holdFollow = false;
    int follows = 0; ///< follow() calls so far

    void release()
    {
        holdLoad = holdFollow = false;
        for (auto& resume : std::exchange(m_held, {}))
            resume();
    }

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override
    {
        if (failLoads > 0) {
            --failLoads;
            QTimer::singleShot(0, context, [done] {
                done(cloud::CloudError{QStringLiteral("UNAVAILABLE: the network is down"), 14});
            });
            return;
        }
        m_inner.list(collectionPath, pageSize, context,
                     [this, done, guard = QPointer<QObject>(context)](
                         cloud::Result<cloud::DocumentList> page) {
                         if (!holdLoad)
                             return done(std::move(page));
                         m_held.push_back([done, guard, page] {
                             if (guard)
                                 done(page);
                         });
                     });
    }
    void deleteDocument(const QString& name, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        m_inner.deleteDocument(name, context, std::move(done));
    }
    std::unique_ptr<cloud::Subscription> follow(const QString& collectionPath,
                                                cloud::FollowHandlers handlers) override
    {
        ++follows;
        auto subscription = std::make_unique<Gated>();
        if (!holdFollow) {
            subscription->inner = m_inner.follow(collectionPath, std::move(handlers));
            return subscription;
        }
        m_held.push_back([this, gated = subscription.get(), alive = subscription->alive,
                          collectionPath, handlers] {
            if (*alive)
                gated->inner = m_inner.follow(collectionPath, handlers);
        });
        return subscription;
    }

private:
    struct Gated final : testsupport::ForwardingSubscription {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        ~Gated() override { *alive = false; }
        void cancel() override
        {
            *alive = false;
            ForwardingSubscription::cancel();
        }
    };

    cloud::Database& m_inner;
    std::vector<std::function<void()>> m_held;
};

// The relay of one session on a free port, with quick retries; its feed started.
std::unique_ptr<relay::SessionRelay> startedRelay(
    cloud::Database& db, const QString& path,
    std::chrono::milliseconds renewalPeriod = relay::RelaySettings::defaultRenewalPeriod)
{
    relay::RelaySettings settings = testsupport::relaySettings();
    settings.renewalPeriod = renewalPeriod;
    auto relay = std::make_unique<relay::SessionRelay>(db, path, settings);
    relay->startFeed();
    return relay;
}

} // namespace

class TestLiveRelay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void loadedSessionThenLiveRecords();
    void renewalsWhileRecordsAreWritten();
    void deletedAndChangedRecords();
    void recordsPastTheFirstPage();
    void manyPagesGoOutOldestFirst();
    void failedLoadIsRetriedForAWaitingClient();
    void onlyNewAnsweredBeforeTheSessionIsIn_data();
    void onlyNewAnsweredBeforeTheSessionIsIn();
    void emulatorDownAndBackAgain();

private:
    QString newSession()
    {
        return cloud::Database::reference({QStringLiteral("timing_sessions"), m_alice.localId,
                                           QStringLiteral("session_data_%1").arg(++m_session)});
    }
    bool signIn()
    {
        bool done = false;
        bool ok = false;
        QObject context;
        m_auth->signIn(m_alice.email, password, &context, [&](cloud::Failure f) {
            ok = !f;
            done = true;
        });
        return QTest::qWaitFor([&] { return done; }, waitMs) && ok;
    }
    std::unique_ptr<cloud::Firestore> database()
    {
        auto db = std::make_unique<cloud::Firestore>(LocalCloud::projectId, *m_auth);
        db->setBackoff({std::chrono::milliseconds(100), 1.5, std::chrono::milliseconds(1000), 0});
        db->setStallTimeout(std::chrono::seconds(5));
        return db;
    }

    LocalCloud m_cloud;
    LocalCloud::Account m_alice;
    cloud::MemoryTokenStore m_store;
    std::unique_ptr<cloud::FirebaseAuth> m_auth;
    std::unique_ptr<cloud::Firestore> m_db;
    int m_session = 0;
};

void TestLiveRelay::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_alice = m_cloud.createAccount(QStringLiteral("alice@mivo.test"), password);
    QVERIFY(!m_alice.localId.isEmpty());
    m_auth = std::make_unique<cloud::FirebaseAuth>(LocalCloud::apiKey, m_store);
    QVERIFY(signIn());
    m_db = database();
}

void TestLiveRelay::cleanupTestCase()
{
    m_db.reset();
    m_auth.reset();
}

// A session written in random time order, with records that give no line: a client that
// connects after the load gets exactly the lines, oldest first, then each later record once.
void TestLiveRelay::loadedSessionThenLiveRecords()
{
    const QString path = newSession();
    QVERIFY(m_cloud.writeDocument(path, "r3", LocalCloud::timeRecord(3, 3, 2, 452312345)));
    QVERIFY(m_cloud.writeDocument(path, "r1", LocalCloud::timeRecord(17, -2, 1, 360000000)));
    QVERIFY(m_cloud.writeDocument(path, "cmd", LocalCloud::timeRecord(5, 5, 1, 400000000, 1)));
    QVERIFY(m_cloud.writeDocument(path, "r2", LocalCloud::timeRecord(12345, 7, 3, 864000000)));
    QJsonObject textTime = LocalCloud::timeRecord(9, 9, 1, 0);
    textTime[QStringLiteral("time")] = QJsonObject{{"stringValue", "12:00:00"}};
    QVERIFY(m_cloud.writeDocument(path, "text", textTime));
    QVERIFY(m_cloud.writeDocument(path, "r0", LocalCloud::timeRecord(1, 1, 1, 10000)));

    auto relay = startedRelay(*m_db, path);
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Live, waitMs);
    QCOMPARE(relay->times().size(), 6);
    QVERIFY(!relay->startServer(relay::SessionRelay::StartAnswer::ResendOld));

    Client client(relay->server().port());
    QVERIFY(client.connected());
    const QByteArray loaded = "TN    1    1  1 00:00:01.00000 00000\t\r\n"
                              "TN   17   -2  1 10:00:00.00000 00000\t\r\n"
                              "TN    3    3  2 12:33:51.23450 00000\t\r\n"
                              "TN 12345    7  3 00:00:00.00000 00001\t\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(client.received, loaded, waitMs);
    QTRY_COMPARE(relay->server().sentCount(), 6); // counted once the client's side is looked at

    QVERIFY(m_cloud.writeDocument(path, "live1", record(100)));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, loaded + lineOf(100), waitMs);
    QVERIFY(m_cloud.writeDocument(path, "live2", LocalCloud::timeRecord(6, 6, 1, 500000000, 1)));
    QVERIFY(m_cloud.writeDocument(path, "live3", record(101)));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, loaded + lineOf(100) + lineOf(101), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(relay->server().sentCount(), 9, waitMs);
    QCOMPARE(relay->times().size(), 9);
}

// The subscription is renewed every second while records are written for twenty seconds: each
// one reaches the client exactly once.
void TestLiveRelay::renewalsWhileRecordsAreWritten()
{
    const QString path = newSession();
    auto relay = startedRelay(*m_db, path, std::chrono::seconds(1));
    QVERIFY(!relay->startServer(relay::SessionRelay::StartAnswer::ResendOld));
    Client client(relay->server().port());
    QVERIFY(client.connected());

    QByteArray expected;
    QElapsedTimer clock;
    clock.start();
    int bib = 0;
    while (clock.elapsed() < 20000) {
        ++bib;
        // The emulator now and then fails a write while listens reopen around it: the timing
        // service would write again. Under its own id, so that a write that did go through
        // and is written again is a change of the same record, never a second one.
        const QString id = QStringLiteral("w%1").arg(bib);
        bool written = m_cloud.writeDocument(path, id, record(bib));
        for (int again = 0; !written && again < 3; ++again) {
            qWarning("the emulator failed a write, written again: %s",
                     qPrintable(m_cloud.errorString()));
            QTest::qWait(200);
            written = m_cloud.writeDocument(path, id, record(bib));
        }
        QVERIFY2(written, qPrintable(m_cloud.errorString()));
        expected += lineOf(bib);
        QTest::qWait(150);
    }
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), expected.size(), waitMs);
    QTest::qWait(2000); // a late duplicate would show here
    // Each line once. Live records go out in the order they come: records written while a
    // renewal was under way come with the reopened listen, in the order of their ids when
    // several come at once, so their lines may be out of time order.
    QList<QByteArray> received = client.received.split('\n');
    QList<QByteArray> written = expected.split('\n');
    std::sort(received.begin(), received.end());
    std::sort(written.begin(), written.end());
    QCOMPARE(received, written);
    QTRY_COMPARE(relay->server().sentCount(), bib);
}

// A deletion does not hide the next new record; a record changed after it was taken is not
// sent again, one deleted and written anew under the same id is.
void TestLiveRelay::deletedAndChangedRecords()
{
    const QString path = newSession();
    QVERIFY(m_cloud.writeDocument(path, "a", record(1)));
    QVERIFY(m_cloud.writeDocument(path, "b", record(2)));
    auto relay = startedRelay(*m_db, path);
    QVERIFY(!relay->startServer(relay::SessionRelay::StartAnswer::ResendOld));
    Client client(relay->server().port());
    QVERIFY(client.connected());
    QTRY_COMPARE_WITH_TIMEOUT(client.received, lineOf(1) + lineOf(2), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Live, waitMs);

    QVERIFY(m_cloud.deleteDocument(path + QStringLiteral("/a")));
    QVERIFY(m_cloud.writeDocument(path, "c", record(3)));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, lineOf(1) + lineOf(2) + lineOf(3), waitMs);

    QVERIFY(m_cloud.writeDocument(path, "b", record(20))); // changed after it was taken
    QVERIFY(m_cloud.writeDocument(path, "d", record(4)));
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(client.received,
                                       lineOf(1) + lineOf(2) + lineOf(3) + lineOf(4), waitMs);
    QCOMPARE(relay->times().size(), 4);

    // Deleted and written anew under the same id: a new record, sent once.
    QVERIFY(m_cloud.deleteDocument(path + QStringLiteral("/c")));
    QVERIFY(m_cloud.writeDocument(path, "c", record(5)));
    const QByteArray all = lineOf(1) + lineOf(2) + lineOf(3) + lineOf(4) + lineOf(5);
    QTRY_COMPARE_WITH_TIMEOUT(client.received, all, waitMs);
    QVERIFY(m_cloud.writeDocument(path, "c", record(6))); // then merely changed
    QVERIFY(m_cloud.writeDocument(path, "e", record(7)));
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(client.received, all + lineOf(7), waitMs);
    QCOMPARE(relay->times().size(), 6);
}

// The load takes the first page only; the records past it come once each from the live list.
void TestLiveRelay::recordsPastTheFirstPage()
{
    const QString path = newSession();
    QList<QJsonObject> records;
    for (int bib = 1; bib <= 1030; ++bib)
        records << record(bib);
    QVERIFY(m_cloud.writeDocuments(path, records));
    auto relay = startedRelay(*m_db, path);
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Live, waitMs);
    QCOMPARE(relay->times().size(), 1030);
    QSet<QString> names;
    for (const mivo::relay::TimeRecord& r : relay->times().records())
        names.insert(r.document.name());
    QCOMPARE(names.size(), 1030);
}

// Five thousand records written out of time order before the relay starts: while the live list
// has not caught up, the first page is only counted; then the whole session goes to the client
// as one, oldest first (not the first page sorted and the rest after it), each record once.
void TestLiveRelay::manyPagesGoOutOldestFirst()
{
    constexpr int count = 5000;
    const QString path = newSession();
    QList<QJsonObject> records;
    for (int i = 0; i < count; ++i)
        records << record(i * 2903 % count + 1); // every bib once, scattered
    QVERIFY(m_cloud.writeDocuments(path, records));

    GatedDatabase gated(*m_db);
    gated.holdFollow = true;
    auto relay = startedRelay(gated, path);
    QList<qsizetype> progress;
    connect(&relay->feed(), &SessionFeed::loadCountChanged, this,
            [&] { progress << relay->feed().loadCount(); });
    QVERIFY(!relay->startServer(relay::SessionRelay::StartAnswer::ResendOld));
    Client client(relay->server().port());
    QVERIFY(client.connected());
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().loadCount(), cloud::Database::defaultPageSize,
                              waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(progress.value(0), cloud::Database::defaultPageSize, waitMs);
    QCOMPARE(relay->feed().state(), SessionFeed::State::Connecting);
    QCOMPARE(relay->times().size(), 0);

    gated.release();
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Live, waitMs);
    QCOMPARE(relay->times().size(), count);
    QByteArray expected;
    for (int bib = 1; bib <= count; ++bib)
        expected += lineOf(bib);
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), expected.size(), waitMs);
    const testsupport::LineOrder order = orderOf(client.received);
    qInfo("%d records, %d lines received, %d steps back; load progress told %lld times",
          int(relay->times().size()), order.lines, order.stepsBack, qint64(progress.size()));
    QCOMPARE(order.stepsBack, 0);
    QCOMPARE(order.lines, count);
    QCOMPARE(client.received, expected);
    // The count only grew, and ends at the whole session.
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(progress.last(), count);
    QCOMPARE(relay->feed().loadCount(), count);
}

// The cloud is unreachable when the screen opens and a client is already waiting: the load is
// retried, says so, and the client gets the records once the cloud is back.
void TestLiveRelay::failedLoadIsRetriedForAWaitingClient()
{
    const QString path = newSession();
    m_cloud.stopFirestore();
    auto restart = qScopeGuard([&] { m_cloud.startFirestore(); });
    auto db = database();
    auto relay = startedRelay(*db, path);
    QVERIFY(!relay->startServer(relay::SessionRelay::StartAnswer::ResendOld));
    Client client(relay->server().port());
    QVERIFY(client.connected());
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::LoadRetrying, waitMs);
    QVERIFY(!relay->feed().reason().isEmpty());

    restart.dismiss();
    QVERIFY(m_cloud.startFirestore());
    QVERIFY(m_cloud.writeDocument(path, "x", record(7)));
    QVERIFY(m_cloud.writeDocument(path, "y", record(8)));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, lineOf(7) + lineOf(8), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Live, waitMs);
    QVERIFY(m_cloud.writeDocument(path, "z", record(9)));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, lineOf(7) + lineOf(8) + lineOf(9), waitMs);
    QVERIFY(signIn()); // the emulator's restart forgot nothing of Auth; keep the fixture fresh
}

// The emulator goes away for longer than the quick retries: the feed says so, comes back by
// itself, and what is written afterwards arrives once.
void TestLiveRelay::emulatorDownAndBackAgain()
{
    const QString path = newSession();
    auto db = database();
    GatedDatabase counted(*db);
    auto relay = startedRelay(counted, path);
    QVERIFY(!relay->startServer(relay::SessionRelay::StartAnswer::ResendOld));
    Client client(relay->server().port());
    QVERIFY(client.connected());
    QVERIFY(m_cloud.writeDocument(path, "a", record(1)));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, lineOf(1), waitMs);
    QCOMPARE(counted.follows, 1);

    m_cloud.stopFirestore();
    auto restart = qScopeGuard([&] { m_cloud.startFirestore(); });
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Reconnecting, waitMs);
    QVERIFY(!relay->feed().reason().isEmpty());
    // Past five quick failures the live stream gives up; the feed follows the session anew by
    // itself, and again when that one gives up too. All the while it says it is reconnecting,
    // and why.
    QTRY_VERIFY_WITH_TIMEOUT(counted.follows >= 3, waitMs);
    QCOMPARE(relay->feed().state(), SessionFeed::State::Reconnecting);
    QVERIFY(!relay->feed().reason().isEmpty());
    qInfo("the feed followed the session %d times while the emulator was down: %s",
          counted.follows, qPrintable(relay->feed().reason()));

    restart.dismiss();
    QVERIFY(m_cloud.startFirestore());
    QTRY_COMPARE_WITH_TIMEOUT(relay->feed().state(), SessionFeed::State::Live, waitMs);
    QVERIFY(m_cloud.writeDocument(path, "b", record(2)));
    QVERIFY(m_cloud.writeDocument(path, "c", record(3)));
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(client.received, lineOf(1) + lineOf(2) + lineOf(3), waitMs);
}

// "No Only New" answered before the session has come in (on a poor network, at a restart in the
// middle of a race): none of the records that were there reach the client, however they come
// (the first page, the pages after it, the live list), and every record written after does.
void TestLiveRelay::onlyNewAnsweredBeforeTheSessionIsIn_data()
{
    QTest::addColumn<int>("failLoads");
    QTest::addColumn<bool>("holdLoad");
    QTest::addColumn<bool>("holdFollow");
    QTest::addColumn<SessionFeed::State>("answeredIn");

    QTest::newRow("loading") << 0 << true << false << SessionFeed::State::Loading;
    QTest::newRow("load retrying") << 2 << false << false << SessionFeed::State::LoadRetrying;
    QTest::newRow("connecting") << 0 << false << true << SessionFeed::State::Connecting;
}

void TestLiveRelay::onlyNewAnsweredBeforeTheSessionIsIn()
{
    QFETCH(int, failLoads);
    QFETCH(bool, holdLoad);
    QFETCH(bool, holdFollow);
    QFETCH(SessionFeed::State, answeredIn);

    // More than a page of old records, written a moment before the answer.
    const QString path = newSession();
    QList<QJsonObject> old;
    for (int bib = 1; bib <= 1030; ++bib)
        old << record(bib);
    QVERIFY(m_cloud.writeDocuments(path, old));
    QTest::qWait(1000);

    GatedDatabase gated(*m_db);
    gated.failLoads = failLoads;
    gated.holdLoad = holdLoad;
    gated.holdFollow = holdFollow;
    relay::SessionRelay relay(gated, path,
                              testsupport::relaySettings({std::chrono::milliseconds(300), 1.5,
                                                          std::chrono::milliseconds(2000), 0}));
    relay.startFeed();
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), answeredIn, waitMs);
    QVERIFY(!relay.startServer(relay::SessionRelay::StartAnswer::OnlyNew)); // "No Only New"
    Client client(relay.server().port());
    QVERIFY(client.connected());

    QVERIFY(m_cloud.writeDocument(path, "new1", record(2001)));
    gated.release();
    // The emulator can miss a write made while a listen is being set up (seen rarely, on a
    // busy machine): with the listen held until now, the next record waits for the load.
    if (holdFollow)
        QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), SessionFeed::State::Live, waitMs);
    QVERIFY(m_cloud.writeDocument(path, "new2", record(2002)));
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), SessionFeed::State::Live, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(relay.times().size(), 1032, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(client.received, lineOf(2001) + lineOf(2002), waitMs);
    QVERIFY(m_cloud.writeDocument(path, "new3", record(2003)));
    // A late old line would show here.
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(client.received, lineOf(2001) + lineOf(2002) + lineOf(2003),
                                       waitMs);
    QTRY_COMPARE(relay.server().sentCount(), 1033);
}

QTEST_GUILESS_MAIN(TestLiveRelay)
#include "tst_liverelay.moc"
