// The whole relay against the fakes of the real services, for what the emulators cannot show: a
// compressed long race with tokens that expire, a renewal every two seconds and streams cut
// every few seconds while records are written, every record to the client exactly once; a
// session of many of the service's (small) list pages going out oldest first; and a quota used
// up, which the feed says and waits out.

#include <sessionrelay.h>

#include <eventwait.h>
#include <expectedline.h>
#include <fakeauth.h>
#include <fakefirestore.h>
#include <firebaseauth.h>
#include <firestore.h>
#include <relayclient.h>
#include <relaytestsettings.h>
#include <scopedenv.h>
#include <tokenstore.h>

#include <QHash>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <QTest>
#include <QTimer>

using namespace mivo;
using namespace std::chrono_literals;
using testsupport::FakeAuth;
using testsupport::FakeFirestore;
using testsupport::FakeStore;
using testsupport::waitUntil;

namespace
{

const QString sessionPath = QStringLiteral("timing_sessions/u/session_data_1");
const QString email = QStringLiteral("operator@mivo.test");
const QString password = QStringLiteral("secret-pass-1");

QByteArray lineOf(int i)
{
    return testsupport::expectedLine(i, i, 1, 360000000 + i);
}

// On a free port; quick retries, as quick as the fakes answer.
relay::RelaySettings relaySettings()
{
    return testsupport::relaySettings({50ms, 1.5, 1000ms, 0.5});
}

// The record FakeStore::putRecord(i) makes, stored under the name of record `slot`: names and
// times in different orders.
void putRecordAs(FakeStore& store, const std::string& collection, int slot, int i)
{
    google::firestore::v1::Document doc;
    char id[16];
    std::snprintf(id, sizeof id, "d%07d", slot);
    doc.set_name(collection + "/" + id);
    auto& fields = *doc.mutable_fields();
    fields["bib"].set_integer_value(i);
    fields["inSqn"].set_integer_value(i);
    fields["chN"].set_integer_value(1);
    fields["time"].set_integer_value(360000000 + i);
    fields["msgCmd"].set_integer_value(0);
    store.put(std::move(doc));
}

// Both fakes, and the program's cloud client pointed at them and signed in.
struct FakeServices {
    FakeFirestore firestore;
    FakeAuth auth;
    std::optional<testsupport::ScopedEnv> firestoreHost;
    std::optional<testsupport::ScopedEnv> authHost;
    cloud::MemoryTokenStore store;
    std::unique_ptr<cloud::FirebaseAuth> client;
    std::unique_ptr<cloud::Firestore> database;
    const std::string collection = FakeFirestore::documentName(sessionPath.toStdString());

    bool start(int tokenSeconds)
    {
        if (!firestore.start() || !auth.start())
            return false;
        firestoreHost.emplace("FIRESTORE_EMULATOR_HOST",
                              QByteArray::fromStdString(firestore.host()));
        authHost.emplace("FIREBASE_AUTH_EMULATOR_HOST", auth.host());
        auth.addAccount(email, password);
        auth.setTokenLifetime(tokenSeconds);
        client = std::make_unique<cloud::FirebaseAuth>(QString::fromLatin1(FakeAuth::apiKey),
                                                       store);
        client->setRefreshMargin(2s);
        bool signedIn = false;
        QObject context;
        client->signIn(email, password, &context, [&](cloud::Failure f) { signedIn = !f; });
        if (!waitUntil([&] { return signedIn; }, 20000))
            return false;
        database = std::make_unique<cloud::Firestore>(
            QString::fromLatin1(FakeFirestore::projectId), *client);
        database->setBackoff({50ms, 1.5, 1000ms, 0.5});
        return true;
    }
    ~FakeServices() { database.reset(); }
};

} // namespace

class TestRealServiceRelay : public QObject
{
    Q_OBJECT
private slots:
    void compressedRace();
    void manyPagesGoOutOldestFirst_data();
    void manyPagesGoOutOldestFirst();
    void quotaIsSaidAndPassesByItself();
};

void TestRealServiceRelay::compressedRace()
{
    FakeServices cloud;
    QVERIFY(cloud.start(6)); // an hour, compressed
    FakeFirestore& firestore = cloud.firestore;
    const std::string& collection = cloud.collection;
    constexpr int initial = 300;
    for (int i = 0; i < initial; ++i)
        firestore.store().putRecord(collection, i);
    firestore.setNoChangeInterval(300ms);

    relay::RelaySettings settings = testsupport::relaySettings({100ms, 1.5, 1000ms, 0.5});
    settings.renewalPeriod = 2s;
    relay::SessionRelay relay(*cloud.database, sessionPath, settings);
    relay.startFeed();
    QVERIFY(!relay.startServer(relay::SessionRelay::StartAnswer::ResendOld));
    testsupport::RelayClient reader(relay.server().port());
    QVERIFY(reader.connected());

    int written = 0;
    int ticks = 0;
    QTimer writes;
    connect(&writes, &QTimer::timeout, [&] {
        firestore.store().putRecord(collection, initial + written++);
    });
    QTimer cuts;
    connect(&cuts, &QTimer::timeout, [&] {
        if (++ticks % 2)
            firestore.cutStreams(13, "Received RST_STREAM with error code 0");
        else
            firestore.cutStreams(14, "The service is currently unavailable.");
    });
    writes.start(50);
    cuts.start(3000);
    QTest::qWait(30000);
    writes.stop();
    cuts.stop();

    const int total = initial + written;
    QByteArray all;
    for (int i = 0; i < total; ++i)
        all += lineOf(i);
    QVERIFY2(waitUntil([&] { return reader.received.size() >= all.size(); }, 30000),
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(reader.received.size()).arg(all.size())));
    QTest::qWait(1000); // a late repeat would show here

    // Each line once; in time order but for the few a catch-up held after its hold ran out.
    QHash<QByteArray, int> seen;
    for (const QByteArray& line : reader.received.split('\n'))
        if (!line.isEmpty())
            ++seen[line + '\n'];
    QCOMPARE(seen.size(), total);
    for (int i = 0; i < total; ++i)
        QVERIFY2(seen.value(lineOf(i)) == 1, qPrintable(QStringLiteral("record %1").arg(i)));
    QCOMPARE(reader.received.size(), all.size());
    QCOMPARE(relay.server().sentCount(), total);
    QVERIFY(relay.feed().state() != relay::SessionFeed::State::Idle);

    const auto listens = firestore.listens();
    for (std::size_t i = 0; i < listens.size(); ++i) {
        const QString where = QStringLiteral("listen %1").arg(i);
        QVERIFY2(listens[i].tokenValid, qPrintable(where + QStringLiteral(": expired token")));
        if (i > 0)
            QVERIFY2(listens[i].withToken || listens[i].resetOwed,
                     qPrintable(where + QStringLiteral(": afresh unasked")));
    }
    // The load reads the session's first page; the listen sends the session once, then what
    // is written and what the fake's own resets ask for: nothing again per renewal. A cut costs
    // at most what came after the last resume token (one no-change interval's writes).
    const int loaded = std::min(initial, cloud::Database::defaultPageSize);
    const int afterLastToken = ticks * (300 / 50 + 1);
    qInfo("%zu listens; documents sent %lld: load %d + session %d + written %d + resends asked "
          "for %lld (+ at most %d after the last token of %d cuts)",
          listens.size(), qint64(firestore.documentsSent()), loaded, initial, written,
          qint64(firestore.documentsOwed()), afterLastToken, ticks);
    QVERIFY(listens.size() >= 15); // renewals and cuts opened new streams
    QVERIFY(firestore.documentsSent() <=
            loaded + initial + written + firestore.documentsOwed() + afterLastToken);
}

// A few thousand records, their names in another order than their times: the service lists a
// small first page, the listen sends the rest in name order; the client gets the whole session
// as one, oldest first, also when the listen fails before it has caught up once.
void TestRealServiceRelay::manyPagesGoOutOldestFirst_data()
{
    QTest::addColumn<int>("failedListens");
    QTest::newRow("listen at once") << 0;
    QTest::newRow("listen refused twice first") << 2;
}

void TestRealServiceRelay::manyPagesGoOutOldestFirst()
{
    QFETCH(int, failedListens);
    FakeServices cloud;
    QVERIFY(cloud.start(3600));
    constexpr int count = 3000;
    for (int slot = 0; slot < count; ++slot)
        putRecordAs(cloud.firestore.store(), cloud.collection, slot, slot * 1013 % count);
    cloud.firestore.failListens(failedListens, 14, "The service is currently unavailable.");

    relay::SessionRelay relay(*cloud.database, sessionPath, relaySettings());
    bool interrupted = false;
    connect(&relay.feed(), &relay::SessionFeed::stateChanged, this, [&] {
        interrupted |= relay.feed().state() == relay::SessionFeed::State::Reconnecting;
    });
    relay.startFeed();
    QVERIFY(!relay.startServer(relay::SessionRelay::StartAnswer::ResendOld));
    testsupport::RelayClient reader(relay.server().port());
    QVERIFY(reader.connected());
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), relay::SessionFeed::State::Live, 30000);
    QCOMPARE(interrupted, failedListens > 0);

    QByteArray all;
    for (int i = 0; i < count; ++i)
        all += lineOf(i);
    QVERIFY2(waitUntil([&] { return reader.received.size() >= all.size(); }, 30000),
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(reader.received.size()).arg(all.size())));
    const testsupport::LineOrder order = testsupport::orderOf(reader.received);
    qInfo("%d records on list pages of at most %d; %d lines received, %d steps back",
          int(relay.times().size()), FakeFirestore::listPageLimit, order.lines, order.stepsBack);
    QCOMPARE(order.stepsBack, 0);
    QCOMPARE(order.lines, count);
    QCOMPARE(reader.received, all);
    QCOMPARE(relay.feed().loadCount(), count);
}

// The project's quota is used up when the screen opens and again in the middle of the race: the
// feed says so, tries again only at the longest delay, and comes back by itself.
void TestRealServiceRelay::quotaIsSaidAndPassesByItself()
{
    FakeServices cloud;
    QVERIFY(cloud.start(3600));
    cloud.firestore.store().putRecord(cloud.collection, 1);
    cloud.firestore.setQuotaExhausted(true);

    relay::SessionRelay relay(*cloud.database, sessionPath, relaySettings());
    relay.startFeed();
    QTRY_COMPARE(relay.feed().state(), relay::SessionFeed::State::LoadRetrying);
    QVERIFY(relay.feed().quotaExhausted());
    QVERIFY(relay.feed().reason().contains(QStringLiteral("Quota exceeded")));
    // Quick retries would be 50 ms apart; at the longest delay, about one a second.
    QTest::qWait(3500);
    QVERIFY2(cloud.firestore.listCalls() <= 5,
             qPrintable(QStringLiteral("%1 listings").arg(cloud.firestore.listCalls())));

    cloud.firestore.setQuotaExhausted(false);
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), relay::SessionFeed::State::Live, 10000);
    QVERIFY(!relay.feed().quotaExhausted());
    QVERIFY(!relay.startServer(relay::SessionRelay::StartAnswer::ResendOld));
    testsupport::RelayClient reader(relay.server().port());
    QVERIFY(reader.connected());
    QTRY_COMPARE(reader.received, lineOf(1));

    cloud.firestore.setQuotaExhausted(true);
    cloud.firestore.cutStreams(14, "The service is currently unavailable.");
    QTRY_VERIFY_WITH_TIMEOUT(relay.feed().quotaExhausted(), 10000);
    QCOMPARE(relay.feed().state(), relay::SessionFeed::State::Reconnecting);
    cloud.firestore.store().putRecord(cloud.collection, 2);
    cloud.firestore.setQuotaExhausted(false);
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), relay::SessionFeed::State::Live, 10000);
    QTRY_COMPARE(reader.received, lineOf(1) + lineOf(2));
}

QTEST_GUILESS_MAIN(TestRealServiceRelay)
#include "tst_realservicerelay.moc"
