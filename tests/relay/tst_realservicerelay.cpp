// The whole relay against the fakes of the real services, for what the emulators cannot show: a
// compressed long race with tokens that expire, a renewal every two seconds and streams cut
// every few seconds while records are written; every record reaches the client exactly once.

#include "sessionrelay.h"

#include <eventwait.h>
#include <expectedline.h>
#include <fakeauth.h>
#include <fakefirestore.h>
#include <firebaseauth.h>
#include <firestore.h>
#include <relayclient.h>
#include <scopedenv.h>
#include <tokenstore.h>

#include <QHash>
#include <QTest>
#include <QTimer>

using namespace mivo;
using namespace std::chrono_literals;
using testsupport::FakeAuth;
using testsupport::FakeFirestore;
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

} // namespace

class TestRealServiceRelay : public QObject
{
    Q_OBJECT
private slots:
    void compressedRace();
};

void TestRealServiceRelay::compressedRace()
{
    FakeFirestore firestore;
    FakeAuth auth;
    QVERIFY(firestore.start());
    QVERIFY(auth.start());
    const testsupport::ScopedEnv firestoreHost("FIRESTORE_EMULATOR_HOST",
                                               QByteArray::fromStdString(firestore.host()));
    const testsupport::ScopedEnv authHost("FIREBASE_AUTH_EMULATOR_HOST", auth.host());
    auth.addAccount(email, password);
    auth.setTokenLifetime(6); // an hour, compressed

    cloud::MemoryTokenStore store;
    cloud::FirebaseAuth client(QString::fromLatin1(FakeAuth::apiKey), store);
    client.setRefreshMargin(2s);
    bool signedIn = false;
    QObject context;
    client.signIn(email, password, &context, [&](cloud::Failure f) { signedIn = !f; });
    QVERIFY(waitUntil([&] { return signedIn; }, 20000));
    cloud::Firestore database(QString::fromLatin1(FakeFirestore::projectId), client);
    database.setBackoff({50ms, 1.5, 1000ms, 0.5});

    const std::string collection = FakeFirestore::documentName(sessionPath.toStdString());
    constexpr int initial = 300;
    for (int i = 0; i < initial; ++i)
        firestore.store().putRecord(collection, i);
    firestore.setNoChangeInterval(300ms);

    relay::RelaySettings settings;
    settings.port = 0;
    settings.renewalPeriod = 2s;
    settings.retry = {100ms, 1.5, 1000ms, 0.5};
    relay::SessionRelay relay(database, sessionPath, settings);
    relay.startFeed();
    QVERIFY(!relay.startServer(true));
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
    qInfo("%zu listens; documents sent %lld: session %d + written %d + resends asked for %lld",
          listens.size(), qint64(firestore.documentsSent()), initial, written,
          qint64(firestore.documentsOwed()));
    QVERIFY(listens.size() >= 15); // renewals and cuts opened new streams
    QVERIFY(firestore.documentsSent() <= initial + written + firestore.documentsOwed());
}

QTEST_GUILESS_MAIN(TestRealServiceRelay)
#include "tst_realservicerelay.moc"
