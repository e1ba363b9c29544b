// FirebaseAuth against the local Auth emulator.

#include "cloudtesthelpers.h"
#include "firebaseauth.h"
#include "localcloud.h"

#include <QSignalSpy>
#include <QTest>

using namespace mivo::cloud;
using namespace mivo::cloud::test;
using mivo::testsupport::LocalCloud;

namespace
{

// Drives FirebaseAuth through sign-in, stored tokens, token refresh and sign-out, and checks what
// the client answered, what it did to its token store and which state changes it announced. The
// helpers turn the callback calls into plain return values, so that a test reads from top to
// bottom. Time comes from m_now, a clock the tests share: moving it close to a token's expiry is
// what makes the next call refresh. A test that moves it must put it back, and initTestCase must
// create the first account before the tests run.
const QString signedOutText =
    QStringLiteral("SignedOutException: Attempted to call a protected resource while signed out");
const QString password = QStringLiteral("secret-pass-1");

// Two layers of optional: the outer one is empty when no answer came, the inner Failure is empty
// when the sign-in succeeded. The outer one has to be checked first.
std::optional<Failure> signInWith(FirebaseAuth& auth, const QString& email, const QString& pw)
{
    return await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
        auth.signIn(email, pw, ctx, done);
    });
}

// The sign-in's error text, empty on success.
QString signInError(FirebaseAuth& auth, const QString& email, const QString& pw)
{
    const auto failure = signInWith(auth, email, pw);
    // A missing answer needs a text of its own, because an empty string stands for success here.
    if (!failure)
        return QStringLiteral("no answer");
    return failure->has_value() ? failure->value().text : QString();
}

// The outer optional is empty when no answer came; the Result inside holds either the user or the
// error.
std::optional<Result<UserRecord>> fetchUser(FirebaseAuth& auth)
{
    return await<Result<UserRecord>>(
        [&](QObject* ctx, std::function<void(Result<UserRecord>)> done) {
            auth.fetchUser(ctx, done);
        });
}

std::optional<Result<QString>> idToken(FirebaseAuth& auth)
{
    return await<Result<QString>>(
        [&](QObject* ctx, std::function<void(Result<QString>)> done) { auth.idToken(ctx, done); });
}

// Takes the first argument of each recorded emission, oldest first: a sign-in followed by a
// sign-out gives {true, false}.
QList<bool> events(const QSignalSpy& spy)
{
    QList<bool> out;
    for (const QList<QVariant>& args : spy)
        out << args.at(0).toBool();
    return out;
}

} // namespace

// QtTest runs the private slots in the order declared here, and a slot with a matching _data slot
// once per row. The emulator, the first account and the clock are shared between them, so a test
// must leave these as it found them.
class TestFirebaseAuth : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void signIn_data();
    void signIn();
    void signInImprovedEmailPrivacy_data();
    void signInImprovedEmailPrivacy();
    void signInStateEvents();
    void storedTokenIsReadOnceAndUsed();
    void callsWhileSignedOut_data();
    void callsWhileSignedOut();
    void transportFailureKeepsItsText();
    void refreshBeforeCall_data();
    void refreshBeforeCall();
    void refreshRefusedSignsOut_data();
    void refreshRefusedSignsOut();
    void refreshTransportFailureKeepsToken();
    void concurrentCallersShareOneRefresh();

private:
    LocalCloud m_cloud;
    LocalCloud::Account m_account;
    // The time the clients see, independent of the emulator's own. A sign-in at 09:00 gives a
    // token that expires at 10:00.
    QDateTime m_now = QDateTime(QDate(2026, 5, 1), QTime(9, 0));
    int m_accounts = 0;

    LocalCloud::Account newAccount();
    // The lambda reads m_now at each call, so a test can move the time of a client that already
    // exists. It captures this, so a client must not ask for the time once the test object is
    // gone.
    void useClock(FirebaseAuth& auth)
    {
        auth.setClock([this] { return m_now; });
    }
};

void TestFirebaseAuth::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_account = newAccount();
}

LocalCloud::Account TestFirebaseAuth::newAccount()
{
    const auto account =
        m_cloud.createAccount(QStringLiteral("operator%1@mivo.test").arg(++m_accounts), password);
    // QVERIFY returns without a value and so cannot be used in a function that returns an account.
    // qFatal ends the whole run instead.
    if (account.localId.isEmpty())
        qFatal("could not create an account in the Auth emulator");
    return account;
}

void TestFirebaseAuth::signIn_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error"); // empty: signs in

    QTest::newRow("good") << "operator1@mivo.test" << password << "";
    QTest::newRow("wrong password") << "operator1@mivo.test"
                                    << "wrong-pass"
                                    << "AuthException: INVALID_PASSWORD";
    QTest::newRow("unknown e-mail")
        << "nobody@mivo.test" << password << "AuthException: EMAIL_NOT_FOUND";
    QTest::newRow("empty e-mail") << "" << password << "AuthException: INVALID_EMAIL";
    QTest::newRow("empty password") << "operator1@mivo.test"
                                    << ""
                                    << "AuthException: MISSING_PASSWORD";
    // With both fields empty it is the address that gets reported, so this row also pins down
    // which of the two errors wins.
    QTest::newRow("both empty") << ""
                                << ""
                                << "AuthException: INVALID_EMAIL";
    QTest::newRow("malformed address")
        << "operator1-at-mivo.test" << password << "AuthException: INVALID_EMAIL";
}

void TestFirebaseAuth::signIn()
{
    QFETCH(QString, email);
    // Hides the file's constant of the same name: from here on, password is the row's value, which
    // may be wrong or empty.
    QFETCH(QString, password);
    QFETCH(QString, error);

    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    useClock(auth);
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);

    const auto failure = signInWith(auth, email, password);
    QVERIFY(failure);
    // A refused sign-in must leave nothing behind: no token held, no write to the store, no
    // announcement.
    if (!error.isEmpty()) {
        QVERIFY(failure->has_value());
        QCOMPARE(failure->value().text, error);
        QCOMPARE(failure->value().httpStatus, 400);
        QVERIFY(!auth.isSignedIn());
        QCOMPARE(store.writes, 0);
        QVERIFY(spy.isEmpty());
        return;
    }

    QVERIFY2(!failure->has_value(), qPrintable(errorOf(*failure)));
    QVERIFY(auth.isSignedIn());
    QCOMPARE(store.writes, 1);
    QVERIFY(store.stored);
    // The stored token and the one held in memory must be equal, or the next start would go on
    // with a different token.
    QCOMPARE(*store.stored, *auth.token());
    QCOMPARE(store.stored->userId, std::optional(m_account.localId));
    QVERIFY(!store.stored->idToken.isEmpty());
    QVERIFY(!store.stored->refreshToken.isEmpty());
    // The hour counts from the test clock, 09:00 to 10:00, which is why useClock has to come
    // before the sign-in.
    QCOMPARE(store.stored->expiry, m_now.addSecs(3600));
    QCOMPARE(events(spy), QList<bool>{true});

    const auto user = fetchUser(auth);
    QVERIFY(user);
    QVERIFY2(user->ok(), qPrintable(errorOf(*user)));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(**user, (UserRecord{m_account.localId, m_account.email}));
}

void TestFirebaseAuth::signInImprovedEmailPrivacy_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::newRow("wrong password") << "operator1@mivo.test"
                                    << "wrong-pass";
    QTest::newRow("unknown e-mail") << "nobody@mivo.test" << password;
}

// With this setting a wrong password and an unknown address give the same error, while signIn
// expects INVALID_PASSWORD and EMAIL_NOT_FOUND for the same two rows.
void TestFirebaseAuth::signInImprovedEmailPrivacy()
{
    QFETCH(QString, email);
    QFETCH(QString, password);

    QVERIFY(m_cloud.setImprovedEmailPrivacy(true));
    // A failed check returns early, and the guard still switches the setting back. Left on, it
    // would go on changing the errors of later sign-ins against the same emulator.
    const auto restore = qScopeGuard([this] { m_cloud.setImprovedEmailPrivacy(false); });
    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    const auto failure = signInWith(auth, email, password);
    QVERIFY(failure && failure->has_value());
    QCOMPARE(failure->value().text, QStringLiteral("AuthException: INVALID_LOGIN_CREDENTIALS"));
    QVERIFY(!auth.isSignedIn());
}

void TestFirebaseAuth::signInStateEvents()
{
    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);

    QCOMPARE(signInError(auth, m_account.email, password), QString());
    QCOMPARE(events(spy), QList<bool>{true});

    auth.signOut();
    // Dropped at once, announced on a later turn of the event loop.
    QVERIFY(!auth.isSignedIn());
    QCOMPARE(store.removes, 1);
    QVERIFY(!store.stored);
    QCOMPARE(events(spy), QList<bool>{true});
    // Runs the event loop until the second event arrives. A plain compare at this point could
    // still see {true}.
    QTRY_COMPARE(events(spy), (QList<bool>{true, false}));

    QCOMPARE(signInError(auth, m_account.email, password), QString());
    QCOMPARE(events(spy), (QList<bool>{true, false, true}));
    // One write per sign-in; the sign-out in between counts as a remove.
    QCOMPARE(store.writes, 2);
}

void TestFirebaseAuth::storedTokenIsReadOnceAndUsed()
{
    // A token from an earlier run, as the token store would give it back.
    RecordingStore earlier;
    {
        FirebaseAuth first(LocalCloud::apiKey, earlier);
        useClock(first);
        QCOMPARE(signInError(first, m_account.email, password), QString());
    }
    // Copied out, so that the second client below starts from the token alone, with a store whose
    // counters are its own.
    const AuthToken token = *earlier.stored;
    RecordingStore store(token);
    FirebaseAuth auth(LocalCloud::apiKey, store);
    // Same clock as the first client: the token has its full 3600 s left, so none of the calls
    // below has a reason to refresh.
    useClock(auth);
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);

    // No sign-in was made on this client; the token from the store is enough.
    QVERIFY(auth.isSignedIn());
    const auto user = fetchUser(auth);
    QVERIFY(user);
    QVERIFY2(user->ok(), qPrintable(errorOf(*user)));
    QCOMPARE(user->value().localId, m_account.localId);
    QCOMPARE(idToken(auth)->value(), token.idToken);
    // isSignedIn, fetchUser and idToken all needed the token, yet the store was asked once: the
    // client keeps what it read.
    QCOMPARE(store.reads, 1);
    QCOMPARE(store.writes, 0);
    // Taking up a stored token is not announced as a change of state.
    QVERIFY(spy.isEmpty());
}

void TestFirebaseAuth::callsWhileSignedOut_data()
{
    QTest::addColumn<bool>("afterSignOut");
    QTest::newRow("never signed in") << false;
    QTest::newRow("after sign-out") << true;
}

void TestFirebaseAuth::callsWhileSignedOut()
{
    QFETCH(bool, afterSignOut);
    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    if (afterSignOut) {
        QCOMPARE(signInError(auth, m_account.email, password), QString());
        // The announcement comes on a later turn of the event loop, but the calls below follow
        // directly and must already be refused.
        auth.signOut();
    }
    const auto user = fetchUser(auth);
    QVERIFY(user && !user->ok());
    QCOMPARE(user->error().text, signedOutText);
    const auto token = idToken(auth);
    QVERIFY(token && !token->ok());
    QCOMPARE(token->error().text, signedOutText);
}

void TestFirebaseAuth::transportFailureKeepsItsText()
{
    // Set before the client is built and in scope until the test returns, so it covers both the
    // constructor and the call.
    ScopedEnv env("FIREBASE_AUTH_EMULATOR_HOST", closedLoopbackHost().toUtf8());
    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    const auto failure = signInWith(auth, m_account.email, password);
    QVERIFY(failure && failure->has_value());
    const CloudError& error = failure->value();
    QVERIFY(!error.text.isEmpty());
    // The AuthException prefix marks an answer from the service. Here none came, so the text must
    // be the transport's own and the HTTP status stays 0.
    QVERIFY2(!error.text.startsWith(u"AuthException"), qPrintable(error.text));
    QCOMPARE(error.httpStatus, 0);
    QVERIFY(!auth.isSignedIn());
}

// A token is refreshed when it has fewer seconds left than the larger of 30 and the requested
// lasting time. So 30 and 3600 are still enough where 29 and 3599 are not, and asking for 10 s
// does not lower the margin of 30.
void TestFirebaseAuth::refreshBeforeCall_data()
{
    QTest::addColumn<int>("secondsLeft");
    QTest::addColumn<bool>("refreshes");
    QTest::addColumn<bool>("throughFetchUser");
    QTest::addColumn<int>("lasting"); // idTokenLasting with this many seconds; 0: idToken
    QTest::newRow("31 s left, idToken") << 31 << false << false << 0;
    QTest::newRow("30 s left, idToken") << 30 << false << false << 0;
    QTest::newRow("29 s left, idToken") << 29 << true << false << 0;
    QTest::newRow("29 s left, fetchUser") << 29 << true << true << 0;
    QTest::newRow("expired, fetchUser") << -600 << true << true << 0;
    QTest::newRow("3600 s left, lasting 3600 s") << 3600 << false << false << 3600;
    QTest::newRow("3599 s left, lasting 3600 s") << 3599 << true << false << 3600;
    QTest::newRow("29 s left, lasting 10 s: the margin still holds") << 29 << true << false << 10;
    QTest::newRow("31 s left, lasting 10 s") << 31 << false << false << 10;
}

void TestFirebaseAuth::refreshBeforeCall()
{
    QFETCH(int, secondsLeft);
    QFETCH(bool, refreshes);
    QFETCH(bool, throughFetchUser);
    QFETCH(int, lasting);

    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    useClock(auth);
    QCOMPARE(signInError(auth, m_account.email, password), QString());
    const AuthToken before = *auth.token();
    // Connected after the sign-in, so its event is not counted and only a refresh can show up.
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);

    const QDateTime saved = m_now;
    // The clock is shared with the other tests and must go back even when a check below returns
    // early.
    const auto restore = qScopeGuard([&] { m_now = saved; });
    // Signed in at 09:00, the token expires at 10:00: 29 s left puts the clock at 09:59:31, and
    // -600 puts it at 10:10, past the expiry.
    m_now = before.expiry.addSecs(-secondsLeft);
    // The service stamps its tokens to the second: a refresh within the sign-in's second would
    // hand out the same token again.
    if (refreshes)
        QTest::qWait(1100);

    if (throughFetchUser) {
        const auto user = fetchUser(auth);
        QVERIFY(user);
        QVERIFY2(user->ok(), qPrintable(errorOf(*user)));
        QCOMPARE(user->value().localId, m_account.localId);
    } else {
        const auto token =
            lasting == 0 ? idToken(auth)
                         : await<Result<QString>>([&](QObject* ctx,
                                                      std::function<void(Result<QString>)> done) {
                               auth.idTokenLasting(std::chrono::seconds(lasting), ctx, done);
                           });
        QVERIFY(token && token->ok());
        QCOMPARE(token->value(), auth.token()->idToken);
    }

    QVERIFY(auth.isSignedIn());
    if (!refreshes) {
        QCOMPARE(*auth.token(), before);
        // The one write is the sign-in's.
        QCOMPARE(store.writes, 1);
        QVERIFY(spy.isEmpty());
        return;
    }
    QCOMPARE(store.writes, 2);
    QCOMPARE(*store.stored, *auth.token());
    // The new hour counts from the moved clock: refreshed at 09:59:31, the token lasts until
    // 10:59:31.
    QCOMPARE(auth.token()->expiry, m_now.addSecs(3600));
    QCOMPARE(auth.token()->userId, before.userId);
    QVERIFY(!auth.token()->idToken.isEmpty());
    QVERIFY(auth.token()->idToken != before.idToken); // a new token, not only a new expiry
    // A refresh is announced with true although the client was signed in all along.
    QCOMPARE(events(spy), QList<bool>{true});
}

void TestFirebaseAuth::refreshRefusedSignsOut_data()
{
    QTest::addColumn<bool>("throughFetchUser");
    QTest::newRow("fetchUser") << true;
    QTest::newRow("idToken") << false;
}

void TestFirebaseAuth::refreshRefusedSignsOut()
{
    QFETCH(bool, throughFetchUser);
    // A new account for each row, because it is disabled below and stays so; m_account has to
    // remain usable for the other tests.
    const LocalCloud::Account account = newAccount();
    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    useClock(auth);
    QCOMPARE(signInError(auth, account.email, password), QString());
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);

    // A disabled account's refresh token is refused.
    QVERIFY(m_cloud.disableAccount(account.localId));
    const QDateTime saved = m_now;
    const auto restore = qScopeGuard([&] { m_now = saved; });
    // Ten seconds left is inside the 30 s margin, so the next call has to refresh and meets the
    // refusal.
    m_now = auth.token()->expiry.addSecs(-10);

    CloudError error;
    if (throughFetchUser) {
        const auto user = fetchUser(auth);
        QVERIFY(user && !user->ok());
        error = user->error();
    } else {
        const auto token = idToken(auth);
        QVERIFY(token && !token->ok());
        error = token->error();
    }
    QVERIFY2(error.text.startsWith(u"AuthException: "), qPrintable(error.text));
    QCOMPARE(error.httpStatus, 400);
    QVERIFY(!auth.isSignedIn());
    // The token leaves the store as well, so a later start does not pick up one that is refused.
    QCOMPARE(store.removes, 1);
    QVERIFY(!store.stored);
    QTRY_COMPARE(events(spy), QList<bool>{false});
}

void TestFirebaseAuth::refreshTransportFailureKeepsToken()
{
    RecordingStore earlier;
    {
        FirebaseAuth first(LocalCloud::apiKey, earlier);
        useClock(first);
        QCOMPARE(signInError(first, m_account.email, password), QString());
    }
    AuthToken token = *earlier.stored;
    // Ten seconds is too little to skip the refresh, but the token is still valid and can be
    // handed out when the refresh fails.
    token.expiry = m_now.addSecs(10);
    // Set after the sign-in above, which needs the emulator, and before the client under test is
    // built.
    ScopedEnv env("FIREBASE_AUTH_EMULATOR_HOST", closedLoopbackHost().toUtf8());
    RecordingStore store(token);
    FirebaseAuth auth(LocalCloud::apiKey, store);
    useClock(auth);
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);

    const auto result = idToken(auth);
    QVERIFY(result);
    // Failing to reach the service is no refusal: the caller gets the old token and stays signed
    // in, where refreshRefusedSignsOut loses both.
    QVERIFY2(result->ok(), qPrintable(errorOf(*result)));
    QCOMPARE(result->value(), token.idToken);
    QVERIFY(auth.isSignedIn());
    QCOMPARE(*auth.token(), token);
    QCOMPARE(store.writes, 0);
    QCOMPARE(store.removes, 0);
    QVERIFY(spy.isEmpty());
}

void TestFirebaseAuth::concurrentCallersShareOneRefresh()
{
    RecordingStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    useClock(auth);
    QCOMPARE(signInError(auth, m_account.email, password), QString());
    const QString signedInToken = auth.token()->idToken;
    QTest::qWait(1100); // the service stamps its tokens to the second
    QSignalSpy spy(&auth, &AuthClient::signInStateChanged);
    const QDateTime saved = m_now;
    const auto restore = qScopeGuard([&] { m_now = saved; });
    // Five seconds left: each of the three calls below finds the token due for a refresh.
    m_now = auth.token()->expiry.addSecs(-5);

    QObject context;
    QList<QString> tokens;
    std::optional<Result<UserRecord>> user;
    // The three calls are made without going back to the event loop in between, so the later two
    // arrive while the refresh is still open. On failure the error text goes into the list, which
    // completes the count and shows up in the comparison.
    auth.idToken(&context, [&](Result<QString> t) { tokens << (t ? *t : t.error().text); });
    auth.fetchUser(&context, [&](Result<UserRecord> u) { user = u; });
    auth.idToken(&context, [&](Result<QString> t) { tokens << (t ? *t : t.error().text); });
    QTRY_VERIFY_WITH_TIMEOUT(tokens.size() == 2 && user.has_value(), 60000);

    QVERIFY2(user->ok(), qPrintable(errorOf(*user)));
    QCOMPARE(store.writes, 2); // the sign-in and one refresh
    QCOMPARE(tokens, (QList<QString>{auth.token()->idToken, auth.token()->idToken}));
    QVERIFY(auth.token()->idToken != signedInToken);
    // Three callers, but one refresh and so one event.
    QCOMPARE(events(spy), QList<bool>{true});
}

QTEST_GUILESS_MAIN(TestFirebaseAuth)
#include "tst_firebaseauth.moc"
