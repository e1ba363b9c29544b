// The cloud client against fakes of the real services, for what the emulators cannot show:
// resume tokens across renewals and resubscriptions, token expiry, the quota, the real
// authentication errors.

#include "cloudtesthelpers.h"
#include "fakeauth.h"
#include "fakefirestore.h"
#include "firebaseauth.h"
#include "firestore.h"

#include <eventwait.h>

#include <QElapsedTimer>
#include <QHash>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace mivo::cloud;
using namespace mivo::cloud::test;
using mivo::testsupport::FakeAuth;
using mivo::testsupport::FakeFirestore;
using mivo::testsupport::waitUntil;
using namespace std::chrono_literals;

namespace
{

const QString sessionPath = QStringLiteral("timing_sessions/u/session_data_1");
const std::string collectionName = FakeFirestore::documentName(sessionPath.toStdString());
const QString email = QStringLiteral("operator@mivo.test");
const QString password = QStringLiteral("secret-pass-1");
constexpr int waitMs = 20000;

// Both fakes, and the program's clients pointed at them and signed in.
struct FakeCloud {
    FakeFirestore firestore;
    FakeAuth auth;
    RecordingStore store;
    std::optional<ScopedEnv> firestoreHost;
    std::optional<ScopedEnv> authHost;
    std::unique_ptr<FirebaseAuth> client;
    std::unique_ptr<Firestore> database;

    explicit FakeCloud(int tokenSeconds = 3600, std::chrono::seconds margin = 30s)
    {
        if (!firestore.start() || !auth.start())
            qFatal("the fake services did not start");
        firestoreHost.emplace("FIRESTORE_EMULATOR_HOST",
                              QByteArray::fromStdString(firestore.host()));
        authHost.emplace("FIREBASE_AUTH_EMULATOR_HOST", auth.host());
        auth.addAccount(email, password);
        auth.setTokenLifetime(tokenSeconds);
        client = std::make_unique<FirebaseAuth>(QString::fromLatin1(FakeAuth::apiKey), store);
        client->setRefreshMargin(margin);
        database = std::make_unique<Firestore>(QString::fromLatin1(FakeFirestore::projectId),
                                               *client);
        database->setBackoff({50ms, 1.5, 1000ms, 0.5});
    }
    ~FakeCloud() { database.reset(); }

    // Waits until the listen has caught up `currents` times and has had the resume token that
    // the service sends just after CURRENT (a stream replaced before it came starts afresh).
    bool settled(const int& subscriberCurrents, int currents, std::int64_t tokensBefore)
    {
        if (!waitUntil([&] { return subscriberCurrents >= currents &&
                                    firestore.resumeTokensSent() > tokensBefore; },
                       waitMs))
            return false;
        QTest::qWait(200);
        return true;
    }
    bool signIn()
    {
        const auto failure = await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
            client->signIn(email, password, ctx, done);
        });
        return failure && !failure->has_value();
    }
    void write(int first, int count)
    {
        for (int i = first; i < first + count; ++i)
            firestore.store().putRecord(collectionName, i);
    }
};

// A subscriber that keeps names, as the relay does: notes how often each document was handed
// to it as new, and everything else the stream told.
struct Subscriber {
    QHash<QString, int> appended; // by name: times handed as new (restarted lists included)
    int restarts = 0;
    int currents = 0;
    QList<CloudError> interruptions;
    QList<CloudError> errors;
    bool finished = false;
    std::function<void()> onFinished;

    FollowHandlers handlers()
    {
        FollowHandlers h;
        h.onData = [this](const DocumentList& docs, const FollowChange& change) {
            restarts += change.restarted;
            for (qsizetype i = change.appendedFrom; i < docs.size(); ++i)
                ++appended[docs.at(i).name()];
        };
        h.onCurrent = [this] { ++currents; };
        h.onInterrupted = [this](const CloudError& e) { interruptions << e; };
        h.onError = [this](const CloudError& e) { errors << e; };
        h.onFinished = [this] {
            finished = true;
            if (onFinished)
                onFinished();
        };
        return h;
    }
    // Names handed as new more than once.
    QStringList twice() const
    {
        QStringList out;
        for (auto it = appended.cbegin(); it != appended.cend(); ++it)
            if (it.value() > 1)
                out << it.key();
        return out;
    }
};

} // namespace

class TestFakeService : public QObject
{
    Q_OBJECT
private slots:
    void renewalResumesWithALastingToken();
    void resubscriptionResumes_data();
    void resubscriptionResumes();
    void quotaWaitsAndComesBack();
    void authMessages_data();
    void authMessages();
    void compressedRace();
    void burstAfterAStallGoesInSlices();
};

void TestFakeService::renewalResumesWithALastingToken()
{
    FakeCloud cloud(20, 2s);
    QVERIFY(cloud.signIn());
    cloud.write(0, 50);
    Subscriber sub;
    auto subscription = cloud.database->follow(sessionPath, sub.handlers());
    QVERIFY(cloud.settled(sub.currents, 1, 0));
    const std::int64_t firstSync = cloud.firestore.documentsSent();
    QCOMPARE(firstSync, 50);

    // The token lasts long enough: no refresh, a new Listen that resumes.
    const int refreshes = cloud.auth.refreshes();
    subscription->renew(5s);
    QVERIFY(cloud.settled(sub.currents, 2, cloud.firestore.resumeTokensSent()));
    auto listens = cloud.firestore.listens();
    QCOMPARE(listens.size(), 2u);
    QVERIFY(listens[1].resumed);
    QCOMPARE(cloud.auth.refreshes(), refreshes);
    QCOMPARE(listens[1].tokenExpiryMs, listens[0].tokenExpiryMs);

    // It would not outlive the next renewal: refreshed first.
    subscription->renew(30s);
    QVERIFY(waitUntil([&] { return sub.currents == 3; }, waitMs));
    listens = cloud.firestore.listens();
    QCOMPARE(listens.size(), 3u);
    QVERIFY(listens[2].resumed);
    QCOMPARE(cloud.auth.refreshes(), refreshes + 1);
    QVERIFY(listens[2].tokenExpiryMs > listens[1].tokenExpiryMs);

    QCOMPARE(cloud.firestore.documentsSent(), firstSync); // nothing sent again
    cloud.write(50, 1);
    QVERIFY(waitUntil([&] { return sub.appended.size() == 51; }, waitMs));
    QCOMPARE(sub.twice(), QStringList());
    QCOMPARE(sub.restarts, 1);
    QCOMPARE(cloud.firestore.documentsSent(), firstSync + 1);
}

void TestFakeService::resubscriptionResumes_data()
{
    QTest::addColumn<bool>("afterGivingUp");
    QTest::newRow("the last subscriber left") << false;
    QTest::newRow("the stream gave up after five errors") << true;
}

void TestFakeService::resubscriptionResumes()
{
    QFETCH(bool, afterGivingUp);
    FakeCloud cloud;
    QVERIFY(cloud.signIn());
    cloud.write(0, 40);
    Subscriber first;
    auto subscription = cloud.database->follow(sessionPath, first.handlers());
    QVERIFY(cloud.settled(first.currents, 1, 0));

    Subscriber second;
    std::unique_ptr<Subscription> again;
    if (afterGivingUp) {
        // As the relay does: a stream that gave up is followed anew from its onFinished.
        first.onFinished = [&] { again = cloud.database->follow(sessionPath, second.handlers()); };
        cloud.firestore.failListens(ListenState::errorsToEnd - 1, 14, "unavailable");
        cloud.firestore.cutStreams(14, "The service is currently unavailable.");
        QVERIFY(waitUntil([&] { return first.finished; }, waitMs));
        QCOMPARE(first.errors.size(), ListenState::errorsToEnd);
    } else {
        subscription.reset();
        again = cloud.database->follow(sessionPath, second.handlers());
    }
    // Written once the new listen is current: until then the stream it replaced may still be
    // open on the service's side, and what it sends there counts too.
    QVERIFY(waitUntil([&] { return second.currents > 0; }, waitMs));
    cloud.write(40, 3);

    QVERIFY(waitUntil([&] { return second.appended.size() == 43 && second.currents > 0; },
                      waitMs));
    // The new subscriber starts with the whole list; the service sent only what changed.
    QCOMPARE(second.restarts, 1);
    QCOMPARE(second.twice(), QStringList());
    QCOMPARE(cloud.firestore.documentsSent(), 43);
    QVERIFY(cloud.firestore.listens().back().resumed);
}

void TestFakeService::quotaWaitsAndComesBack()
{
    FakeCloud cloud;
    QVERIFY(cloud.signIn());
    cloud.write(0, 700);
    const Firestore::Backoff backoff = cloud.database->backoff();
    cloud.firestore.setQuotaExhausted(true);

    const auto listed = await<Result<DocumentList>>(
        [&](QObject* ctx, std::function<void(Result<DocumentList>)> done) {
            cloud.database->list(sessionPath, 1024, ctx, done);
        });
    QVERIFY(listed && !listed->ok());
    QCOMPARE(listed->error().grpcStatus, 8);
    QCOMPARE(listed->error().text, QStringLiteral("RESOURCE_EXHAUSTED: Quota exceeded."));

    Subscriber sub;
    QElapsedTimer clock;
    clock.start();
    auto subscription = cloud.database->follow(sessionPath, sub.handlers());
    // Renewals meanwhile do not open streams early.
    QTimer renewals;
    QObject::connect(&renewals, &QTimer::timeout, [&] { subscription->renew(5s); });
    renewals.start(100);
    QTest::qWait(4000);
    renewals.stop();
    const qint64 elapsed = clock.elapsed();
    const auto attempts = qint64(cloud.firestore.listens().size());
    // The first attempt at once, then none sooner than the shortest spread of the longest delay.
    const qint64 allowed = 1 + elapsed / qint64(double(backoff.max.count()) * (1 - backoff.jitter));
    qInfo("%lld attempts in %lld ms while the quota was exhausted (at most %lld)", attempts,
          elapsed, allowed);
    QVERIFY(attempts >= 2);
    QVERIFY2(attempts <= allowed, qPrintable(QString::number(attempts)));
    QVERIFY(!sub.finished);
    QVERIFY(sub.errors.isEmpty());
    QVERIFY(!sub.interruptions.isEmpty());
    for (const CloudError& e : std::as_const(sub.interruptions)) {
        QCOMPARE(e.grpcStatus, 8);
        QCOMPARE(e.text, QStringLiteral("RESOURCE_EXHAUSTED: Quota exceeded."));
    }

    cloud.firestore.setQuotaExhausted(false);
    QVERIFY(waitUntil([&] { return sub.currents == 1; }, waitMs));
    QCOMPARE(sub.appended.size(), 700);
    const auto relisted = await<Result<DocumentList>>(
        [&](QObject* ctx, std::function<void(Result<DocumentList>)> done) {
            cloud.database->list(sessionPath, 1024, ctx, done);
        });
    QVERIFY(relisted && relisted->ok());
    QCOMPARE(relisted->value().size(), 700); // in pages of at most 300
}

void TestFakeService::authMessages_data()
{
    QTest::addColumn<QString>("answer"); // FakeAuth::realAnswer
    QTest::addColumn<bool>("onRefresh"); // else on sign-in
    QTest::addColumn<QString>("shown");  // the error text, empty: none
    QTest::addColumn<bool>("signedIn");  // afterwards

    QTest::newRow("sign-in, wrong credentials")
        << "INVALID_LOGIN_CREDENTIALS" << false << "AuthException: INVALID_LOGIN_CREDENTIALS"
        << false;
    QTest::newRow("sign-in, too many attempts")
        << "TOO_MANY_ATTEMPTS_TRY_LATER" << false << "AuthException: TOO_MANY_ATTEMPTS_TRY_LATER"
        << false;
    QTest::newRow("sign-in, invalid API key")
        << "API_KEY_INVALID" << false
        << "AuthException: API key not valid. Please pass a valid API key." << false;
    QTest::newRow("sign-in, API key restricted")
        << "API_KEY_RESTRICTED" << false
        << "AuthException: Requests from this Android client application <empty> are blocked."
        << false;
    QTest::newRow("sign-in, account disabled")
        << "USER_DISABLED" << false << "AuthException: USER_DISABLED" << false;
    QTest::newRow("refresh, account disabled")
        << "USER_DISABLED" << true << "AuthException: USER_DISABLED" << false;
    QTest::newRow("refresh, token expired")
        << "TOKEN_EXPIRED" << true << "AuthException: TOKEN_EXPIRED" << false;
    QTest::newRow("refresh, a proxy's 400 page") << "PROXY_PAGE" << true << "" << true;
}

void TestFakeService::authMessages()
{
    QFETCH(QString, answer);
    QFETCH(bool, onRefresh);
    QFETCH(QString, shown);
    QFETCH(bool, signedIn);

    FakeCloud cloud;
    QString text;
    if (!onRefresh) {
        cloud.auth.setSignInAnswer(FakeAuth::realAnswer(answer));
        const auto failure = await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
            cloud.client->signIn(email, password, ctx, done);
        });
        QVERIFY(failure);
        text = errorOf(*failure);
    } else {
        QVERIFY(cloud.signIn());
        cloud.auth.setRefreshAnswer(FakeAuth::realAnswer(answer));
        const auto token = await<Result<QString>>(
            [&](QObject* ctx, std::function<void(Result<QString>)> done) {
                cloud.client->refreshIdToken(ctx, done);
            });
        QVERIFY(token);
        QCOMPARE(cloud.auth.refreshes(), 1);
        text = errorOf(*token);
    }
    QCOMPARE(text, shown);
    QCOMPARE(cloud.client->isSignedIn(), signedIn);
    QCOMPARE(cloud.store.stored.has_value(), signedIn);
}

// About half a minute of a race through the fakes: tokens of a few seconds, a renewal every two
// seconds but for one pause, cuts every few seconds, one filter that disagrees, one RESET and
// one refused resume token, and a record written every 50 ms throughout.
void TestFakeService::compressedRace()
{
    constexpr int initial = 500;
    FakeCloud cloud(6, 2s);
    QVERIFY(cloud.signIn());
    cloud.write(0, initial);
    cloud.firestore.setNoChangeInterval(300ms);

    Subscriber sub;
    auto subscription = cloud.database->follow(sessionPath, sub.handlers());
    QVERIFY(waitUntil([&] { return sub.currents == 1; }, waitMs));

    int written = 0;
    int ticks = 0;
    int cuts = 0;
    QTimer writes;
    QObject::connect(&writes, &QTimer::timeout, [&] { cloud.write(initial + written++, 1); });
    QTimer renewals;
    // Between the 24th and the 31st second no renewal comes (a computer asleep): the stream
    // outlives its token and the service ends it.
    QObject::connect(&renewals, &QTimer::timeout, [&] {
        if (ticks < 24 || ticks > 30)
            subscription->renew(4s);
    });
    QTimer faults;
    QObject::connect(&faults, &QTimer::timeout, [&] {
        switch (++ticks) {
        case 8:
            cloud.firestore.sendExistenceFilterMismatch();
            break;
        case 16:
            cloud.firestore.sendReset();
            break;
        case 22:
            cloud.firestore.refuseResumeTokens();
            break;
        case 24:
        case 25:
        case 26:
        case 27:
        case 28:
        case 29:
        case 30:
            break;
        default:
            if (ticks % 3 == 0) {
                cloud.firestore.cutStreams(13, "Received RST_STREAM with error code 0");
                ++cuts;
            } else if (ticks % 3 == 1) {
                cloud.firestore.cutStreams(14, "The service is currently unavailable.");
                ++cuts;
            }
        }
    });
    writes.start(50);
    renewals.start(2000);
    faults.start(1000);
    QTest::qWait(34000);
    writes.stop();
    renewals.stop();
    faults.stop();

    const int total = initial + written;
    QVERIFY2(waitUntil([&] { return sub.appended.size() == total; }, waitMs),
             qPrintable(QStringLiteral("%1 of %2").arg(sub.appended.size()).arg(total)));
    QCOMPARE(sub.twice(), QStringList());
    QCOMPARE(sub.restarts, 1);
    QVERIFY(!sub.finished);
    QVERIFY(sub.errors.isEmpty());
    QVERIFY(std::any_of(sub.interruptions.cbegin(), sub.interruptions.cend(),
                        [](const CloudError& e) { return e.grpcStatus == 16; }));

    const auto listens = cloud.firestore.listens();
    QVERIFY(!listens.front().withToken);
    int resumed = 0;
    for (std::size_t i = 0; i < listens.size(); ++i) {
        const auto& call = listens[i];
        const QString where = QStringLiteral("listen %1").arg(i);
        QVERIFY2(call.tokenValid, qPrintable(where + QStringLiteral(": expired token")));
        if (i > 0)
            QVERIFY2(call.withToken || call.resetOwed,
                     qPrintable(where + QStringLiteral(": afresh unasked")));
        resumed += call.resumed;
    }
    const std::int64_t sent = cloud.firestore.documentsSent();
    const std::int64_t owed = cloud.firestore.documentsOwed();
    qInfo("%zu listens (%d resumed), %d interruptions; documents sent %lld: session %d + "
          "written %d + resends the fake asked for %lld",
          listens.size(), resumed, int(sub.interruptions.size()), qint64(sent), initial,
          written, qint64(owed));
    QVERIFY(listens.size() >= 12); // the renewals and cuts did open new streams
    QVERIFY(owed > 0);
    // A cut costs at most what came after the last resume token: one no-change interval's
    // writes.
    QVERIFY(sent <= initial + written + owed + cuts * (300 / 50 + 1));
}

// Twenty thousand records written while the event loop is held up: when it turns again, what
// piled up is handed over a slice at a time, with turns of the loop in between, and still as
// one list per document.
void TestFakeService::burstAfterAStallGoesInSlices()
{
    constexpr int count = 20000;
    FakeCloud cloud;
    QVERIFY(cloud.signIn());
    int turns = 0;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    QList<qsizetype> sizes;
    QList<int> turnOfEach;
    Subscriber sub;
    FollowHandlers handlers = sub.handlers();
    handlers.onData = [&, inner = handlers.onData](const DocumentList& docs,
                                                   const FollowChange& change) {
        inner(docs, change);
        sizes << docs.size();
        turnOfEach << turns;
    };
    auto subscription = cloud.database->follow(sessionPath, std::move(handlers));
    QVERIFY(waitUntil([&] { return sub.currents == 1; }, waitMs));

    cloud.write(0, count);
    QElapsedTimer held;
    held.start();
    while (cloud.firestore.documentsSent() < count && held.elapsed() < waitMs)
        QThread::msleep(10);
    QThread::msleep(500); // for the client to receive them too
    turn.start(0);
    QVERIFY(waitUntil([&] { return sub.appended.size() == count; }, waitMs));

    QCOMPARE(sizes.size(), qsizetype(count));
    for (int i = 0; i < count; ++i)
        if (sizes.at(i) != i + 1)
            QFAIL(qPrintable(QStringLiteral("event %1 had %2 documents").arg(i).arg(sizes.at(i))));
    QVERIFY2(turnOfEach.last() > turnOfEach.first(),
             "the whole burst was handed over in one turn of the loop");
    QCOMPARE(sub.twice(), QStringList());
}

QTEST_GUILESS_MAIN(TestFakeService)
#include "tst_fakeservice.moc"
