// The real start-up and screens, offscreen, against the local cloud: what the operator sees and
// what ends up in the emulators.

#include "programrun.h"
#include "recordingcloud.h"
#include "viewdriver.h"

#include <localcloud.h>
#include <loopbackproxy.h>
#include <quiet.h>
#include <scopedenv.h>

#include <appstate.h>
#include <boxtokenstore.h>
#include <loginviewstate.h>
#include <outputlines.h>
#include <sessionviewstate.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <memory>

// Runs the real program against one local cloud and checks it from both ends: what its screens
// show and which documents and requests reach the cloud. Each test starts a program through
// startWith(), which wraps the auth and database clients in recorders, then drives the fields and
// buttons by their names and polls for the next screen. The clearing test on the bare state builds
// its own clients instead. The cloud and its one account outlive the tests, so documents written
// by one stay for the next, and tests that depend on a session's contents use their own session
// numbers. cleanup() ends the program after each test.
Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;
using apptest::RecordingAuth;
using apptest::RecordingDatabase;
using apptest::ViewDriver;
using testsupport::LocalCloud;
using testsupport::LoopbackProxy;
using testsupport::quietMs;

namespace
{

// A move between screens, on a busy machine.
constexpr int screenWaitMs = 30000;

// The operator's password has blanks at both ends: signing in works only when the texts go
// out exactly as typed.
const QString operatorEmail = QStringLiteral("op@example.com");
const QString operatorPassword = QStringLiteral(" secret pw ");

// Compared with the snack bar's whole text, line break included.
const QString unreachableText =
    QStringLiteral("Unable to access the server.\nCheck your internet connection.");

using testsupport::ScopedEnv;

// Messages of the program's own category since the last cleanup(). A test can read them to see
// what the program reported, or that it reported nothing.
QStringList debugLines;
QtMessageHandler previousHandler = nullptr;

// Sits in front of the handler that was installed before it: lines of the category "mivo.app" are
// kept, and every message is passed on, so the test log still shows them all. previousHandler must
// be set before a message comes through here.
void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // qstrcmp accepts null, so a message without a category simply doesn't match.
    if (qstrcmp(context.category, "mivo.app") == 0)
        debugLines << text;
    previousHandler(type, context, text);
}

} // namespace

class TestViews : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void startUpWithoutStoredToken();
    void startUpWithStoredToken_data();
    void startUpWithStoredToken();

    void tokenBoxKeepsTheOperatorSignedIn();
    void failedSignInKeepsTheFields_data();
    void failedSignInKeepsTheFields();
    void signInSignOutAndBackKeepsTheSessionNumber();

    void sessionNumberField();
    void nextOnEmptySessionReachesTheMainScreen();
    void signedOutByTheCloudWhileOnTheSessionScreen();
    void nextOnSessionWithADocumentAsksToClear();
    void nextWithCloudUnreachableShowsTheSnackBar();
    void clearingEmptiesALargeSession();
    void clearingCutOffMidwayStays();
    void clearSessionTakesDocumentsArrivingMeanwhile();

    void outputBoxDrawsNothingOnceLinesAreIn_data();
    void outputBoxDrawsNothingOnceLinesAreIn();
    void outputBoxByKeyboard();

private:
    // One running program with its recorders. Both pointers are borrowed: the program owns the
    // recorders, so they must not be used once the run is reset. They stay null until the program
    // calls the factories that startWith() installs.
    struct Run : apptest::ProgramRun {
        RecordingAuth* auth = nullptr;
        RecordingDatabase* database = nullptr;
    };

    /// Starts the program as main does, with the real cloud client behind recorders.
    bool start(std::optional<cloud::AuthToken> stored = std::nullopt,
               const QString& firestoreHost = QString());
    /// Starts the program with its own token store (the token box) in a data directory.
    bool startWithTokenBox(const QString& dataDirectory);
    /// Starts it with the cloud's parts behind recorders.
    bool startWith(app::CloudFactory factory, const QString& dataDirectory);
    /// From the login screen: signs the operator in through the fields and the button.
    bool signInThroughTheScreen();
    cloud::AuthToken storedToken() const;
    QString collection(qint64 session) const;
    /// From the session screen: types the number and presses "Next".
    bool chooseSession(qint64 session);
    /// From the start: the main screen of an empty session, its feed live.
    bool openEmptyMainScreen(qint64 session);
    QQuickItem* field(const char* objectName) const;

    // Started once in initTestCase() and shared by all tests. It is declared before m_run, so at
    // destruction the program goes first and the cloud it talks to goes last.
    LocalCloud m_cloud;
    LocalCloud::Account m_account;
    std::unique_ptr<Run> m_run;
};

// The account has to be created after the cloud is up, and every test needs both. A failed check
// here makes QtTest leave out the tests rather than run them without a cloud.
void TestViews::initTestCase()
{
    app::Program::prepareApplication();
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_account = m_cloud.createAccount(operatorEmail, operatorPassword);
    QVERIFY(!m_account.localId.isEmpty());
    previousHandler = qInstallMessageHandler(captureMessages);
}

// QtTest calls this after each test and each data row, also after a failed one. The program goes
// first, so lines it logs while shutting down are dropped as well and the next test starts with an
// empty list.
void TestViews::cleanup()
{
    m_run.reset();
    debugLines.clear();
}

// Without a stored token the program starts with nobody signed in. An empty host is the default
// for tests that talk to the cloud directly; the others pass a proxy's host to cut the database
// off while auth stays reachable.
bool TestViews::start(std::optional<cloud::AuthToken> stored, const QString& firestoreHost)
{
    return startWith(apptest::localCloud(std::move(stored), firestoreHost), QDir::tempPath());
}

bool TestViews::startWithTokenBox(const QString& dataDirectory)
{
    app::CloudFactory factory = apptest::localCloud(std::nullopt);
    // Only the token store comes from the program's normal set-up; auth and database still go to
    // the local cloud. This is what lets a sign-in survive from one run to the next when both use
    // the same directory.
    factory.openTokenStore = app::Program::defaultCloud().openTokenStore;
    return startWith(std::move(factory), dataDirectory);
}

// Replaces the auth and database factories with ones that build the given client, wrap it in a
// recorder, note the recorder's address in the Run and hand ownership to the program. Returns
// false, with the reason logged, when the program doesn't start.
bool TestViews::startWith(app::CloudFactory factory, const QString& dataDirectory)
{
    m_run = std::make_unique<Run>();
    // The factories capture this plain pointer. The Run lives on the heap, so its address holds
    // for as long as m_run keeps it.
    Run* run = m_run.get();
    // The capture copies the original factory before the assignment replaces it. Calling
    // factory.createAuth inside the lambda instead would make it call itself.
    factory.createAuth = [run, createAuth = factory.createAuth](cloud::TokenStore& store) {
        auto auth = std::make_unique<RecordingAuth>(createAuth(store));
        run->auth = auth.get();
        return auth;
    };
    factory.createDatabase = [run,
                              createDatabase = factory.createDatabase](cloud::AuthClient& auth) {
        auto database = std::make_unique<RecordingDatabase>(createDatabase(auth));
        run->database = database.get();
        return database;
    };
    // An empty text means the program started; anything else is the reason it didn't.
    const QString failure = run->start(dataDirectory, std::move(factory));
    if (!failure.isEmpty())
        qWarning("the program did not start: %s", qPrintable(failure));
    return failure.isEmpty();
}

// Stops at the first step that fails. True means only that the button was clicked: the sign-in is
// still running then, so the caller must wait for the session screen or for an error.
bool TestViews::signInThroughTheScreen()
{
    ViewDriver& view = *m_run->view;
    return view.type(view.named(QStringLiteral("Email")), operatorEmail) &&
           view.type(view.named(QStringLiteral("Password")), operatorPassword) &&
           view.click(view.named(QStringLiteral("Sign In")));
}

// Built anew at each call from the account's own tokens, with a time an hour ahead, so it doesn't
// age while the earlier tests run.
cloud::AuthToken TestViews::storedToken() const
{
    return {m_account.localId, m_account.idToken, m_account.refreshToken,
            QDateTime::currentDateTime().addSecs(3600)};
}

// The path lies below the account, so session 58 of a user "abc" is
// "timing_sessions/abc/session_data_58". Tests use it both to write documents and to check which
// collection the program asked for.
QString TestViews::collection(qint64 session) const
{
    return QStringLiteral("timing_sessions/%1/session_data_%2").arg(m_account.localId).arg(session);
}

QQuickItem* TestViews::field(const char* objectName) const
{
    return m_run->view->byObjectName(QString::fromLatin1(objectName));
}

// True means the number was entered and "Next" pressed. What follows depends on the session and
// the cloud: the main screen, the clearing question or a snack bar, and the caller waits for the
// one it expects.
bool TestViews::chooseSession(qint64 session)
{
    const QString failure = apptest::chooseSession(*m_run->view, session, screenWaitMs);
    if (!failure.isEmpty())
        qWarning("session %lld not chosen: %s", session, qPrintable(failure));
    return failure.isEmpty();
}

// The session must hold no documents; otherwise "Next" brings up the clearing question and the
// wait for the main screen runs out. QTest::qWaitFor is used because the QTRY macros return
// without a value and so don't fit a function that returns bool.
bool TestViews::openEmptyMainScreen(qint64 session)
{
    if (!start(storedToken()))
        return false;
    ViewDriver& view = *m_run->view;
    if (!QTest::qWaitFor([&] { return view.screen() == u"sessionView"; }, screenWaitMs) ||
        !chooseSession(session) ||
        !QTest::qWaitFor([&] { return view.screen() == u"mainScreen"; }, screenWaitMs))
        return false;
    // Waiting for the live mark means that documents written after this call reach the box through
    // the running feed, not through the first load. The field is looked up only once the main
    // screen is there.
    return QTest::qWaitFor(
        [&] { return field("feedStatus")->property("text").toString() == u"\u25CF live"; },
        screenWaitMs);
}

void TestViews::startUpWithoutStoredToken()
{
    QVERIFY(start());

    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("loginView"), screenWaitMs);
    QVERIFY(m_run->view->named(QStringLiteral("Mivo Tempolink")));
    // With no token there is nobody to look up, so start-up must not ask the cloud for a user.
    QCOMPARE(m_run->auth->fetchUserCalls, 0);
    QVERIFY(!m_run->program->appState()->hasUser());

    QQuickWindow* window = m_run->program->window();
    QCOMPARE(window->title(), QStringLiteral("Mivo Server Interface V1.3.0"));
    QCOMPARE(window->size(), QSize(400, 530));
    // Equal minimum and maximum sizes keep the operator from resizing the window, which fits with
    // the missing maximize button below.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->flags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!window->flags().testFlag(Qt::WindowMaximizeButtonHint));
}

void TestViews::startUpWithStoredToken_data()
{
    QTest::addColumn<bool>("authReachable");
    QTest::addColumn<QString>("screen");

    QTest::newRow("lookup succeeds") << true << "sessionView";
    QTest::newRow("lookup fails") << false << "loginView";
}

// A stored token alone is not enough: the program looks the user up once at start-up, and the
// answer decides the first screen. When the lookup fails, the operator lands on the login screen
// and the reason goes to the log.
void TestViews::startUpWithStoredToken()
{
    QFETCH(bool, authReachable);
    // Holds the changed environment variable until the test ends, so the other row and later tests
    // reach the real auth emulator again. It has to be set before start().
    std::optional<ScopedEnv> deadAuth;
    std::unique_ptr<QTcpServer> closed;
    if (!authReachable) {
        // A port that was just free: nothing answers there.
        closed = std::make_unique<QTcpServer>();
        QVERIFY(closed->listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed->serverPort();
        // Closing the server frees the port, so a connection to it is refused at once instead of
        // waiting for an answer.
        closed.reset();
        deadAuth.emplace("FIREBASE_AUTH_EMULATOR_HOST", QStringLiteral("127.0.0.1:%1").arg(port));
    }

    QVERIFY(start(storedToken()));
    QCOMPARE(m_run->auth->fetchUserCalls, 1);

    // Waits for the first screen of whatever kind, not for the expected one. A login screen that
    // flashed up before the session screen would therefore fail the comparison below.
    QTRY_VERIFY(!m_run->view->screen().isEmpty());
    QTEST(m_run->view->screen(), "screen");
    if (authReachable) {
        QVERIFY(m_run->view->named(QStringLiteral("User :  ") + operatorEmail));
        QVERIFY(debugLines.isEmpty());
    } else {
        QCOMPARE(debugLines.size(), 1);
        // "error: " is seven characters long, so a size above 7 means that some text follows it.
        QVERIFY2(debugLines.first().startsWith(QStringLiteral("error: ")) &&
                     debugLines.first().size() > 7,
                 qPrintable(debugLines.first()));
        // The failed lookup was made with this token, and the log must not give it away.
        QVERIFY(!debugLines.first().contains(m_account.idToken));
    }
}

// Runs the program five times on one data directory: sign in, find the sign-in again, sign out,
// start signed out and sign in once more, and finally start while the box is held elsewhere. Each
// run is reset before the directory is opened again, because an open run holds the box.
void TestViews::tokenBoxKeepsTheOperatorSignedIn()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());

    // First run: nobody stored, sign in.
    QVERIFY(startWithTokenBox(data.path()));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("loginView"), screenWaitMs);
    QVERIFY(signInThroughTheScreen());
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("sessionView"), screenWaitMs);
    m_run.reset();

    // Next run: straight to the session screen.
    QVERIFY(startWithTokenBox(data.path()));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("sessionView"), screenWaitMs);
    QVERIFY(m_run->view->named(QStringLiteral("User :  ") + operatorEmail));

    // Signing out deletes the stored sign-in: the run after that starts on the login screen.
    QVERIFY(m_run->view->click(m_run->view->named(QStringLiteral("Sign Out"))));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("loginView"), screenWaitMs);
    m_run.reset();
    QVERIFY(startWithTokenBox(data.path()));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("loginView"), screenWaitMs);
    // The recorder is new with each run, so this counts only the current start. Zero shows that no
    // token was found, not that a found token was turned down.
    QCOMPARE(m_run->auth->fetchUserCalls, 0);
    QVERIFY(signInThroughTheScreen());
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("sessionView"), screenWaitMs);
    // The program must let go of the box here, or the store opened below could not take it.
    m_run.reset();

    // While another copy holds the box, the program runs on a store that forgets: it starts
    // signed out, signs in, and the box keeps what it had.
    std::unique_ptr<cloud::TokenStore> otherCopy = tokenbox::openTokenStore(data.path());
    // The sign-in of the run before is in the box, so the signed-out start that follows comes from
    // the box being held and not from it being empty.
    QVERIFY(otherCopy->read());
    QVERIFY(startWithTokenBox(data.path()));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("loginView"), screenWaitMs);
    QCOMPARE(m_run->auth->fetchUserCalls, 0);
    QVERIFY(signInThroughTheScreen());
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("sessionView"), screenWaitMs);
    // The cast gives null for any other kind of store, so this proves that the program fell back
    // to the one in memory.
    QVERIFY(dynamic_cast<cloud::MemoryTokenStore*>(m_run->program->tokenStore()));
}

void TestViews::failedSignInKeepsTheFields_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");

    // The right password without its blanks. If the program trimmed what was typed, the cloud
    // would see the same text for both, and this row or the good sign-ins would fail.
    QTest::newRow("wrong password") << operatorEmail << "secret pw"
                                    << "AuthException: INVALID_PASSWORD";
    QTest::newRow("unknown e-mail")
        << "nobody@example.com" << operatorPassword << "AuthException: EMAIL_NOT_FOUND";
    QTest::newRow("empty fields") << ""
                                  << ""
                                  << "AuthException: INVALID_EMAIL";
}

// For each row, a refused sign-in must close the progress dialog, show the cloud's message in
// exactly one snack bar and leave the typed texts in place, so the operator can correct them
// without starting over.
void TestViews::failedSignInKeepsTheFields()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QVERIFY(start());
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("loginView"), screenWaitMs);

    QQuickItem* emailField = view.named(QStringLiteral("Email"));
    QQuickItem* passwordField = view.named(QStringLiteral("Password"));
    QVERIFY(emailField && passwordField);
    // An empty column means the field is left untouched, so the button is pressed with nothing
    // typed.
    if (!email.isEmpty())
        QVERIFY(view.type(emailField, email));
    if (!password.isEmpty())
        QVERIFY(view.type(passwordField, password));
    QQuickItem* loginView = view.byObjectName(QStringLiteral("loginView"));
    QVERIFY(loginView);
    auto* loginState = loginView->findChild<app::LoginViewState*>();
    QVERIFY(loginState);
    // Connected before the click, so that no report can be missed.
    QSignalSpy failures(loginState, &app::LoginViewState::signInFailed);
    QVERIFY(view.click(view.named(QStringLiteral("Sign In"))));
    // The dialog must be up as soon as the click returns; the wait below then ends when the cloud
    // has answered.
    QVERIFY(view.byObjectName(QStringLiteral("progressDialogContent")));

    QTRY_VERIFY(!view.byObjectName(QStringLiteral("progressDialogContent")));
    const auto snackBars = view.allByObjectName(QStringLiteral("snackBar"));
    QCOMPARE(snackBars.size(), 1);
    QTEST(snackBars.first()->property("text").toString(), "message");
    QCOMPARE(failures.size(), 1); // reported once, not once per lookup
    QCOMPARE(view.screen(), QStringLiteral("loginView"));
    QCOMPARE(emailField->property("text").toString(), email);
    QCOMPARE(passwordField->property("text").toString(), password);
    QVERIFY(!m_run->program->appState()->hasUser());
}

// Signing out must forget the e-mail and password but not the session number, so an operator who
// signs in again can go on with "Next" at once.
void TestViews::signInSignOutAndBackKeepsTheSessionNumber()
{
    QVERIFY(start());
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("loginView"), screenWaitMs);

    // The fields are two thirds of the window wide; the password never shows.
    QQuickItem* emailField = view.named(QStringLiteral("Email"));
    QQuickItem* passwordField = view.named(QStringLiteral("Password"));
    // 400 is the window's width, so both fields are about 266.7 wide.
    QCOMPARE(emailField->width(), 400 / 1.5);
    QCOMPARE(passwordField->width(), 400 / 1.5);
    QVERIFY(view.type(emailField, operatorEmail));
    QVERIFY(view.type(passwordField, operatorPassword));
    // One dot for each character typed, blanks included: eleven for the operator's password.
    QCOMPARE(passwordField->property("displayText").toString(),
             QString(operatorPassword.size(), QChar(u'•')));

    QVERIFY(view.click(view.named(QStringLiteral("Sign In"))));
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);
    QVERIFY(!view.byObjectName(QStringLiteral("progressDialogContent")));
    QVERIFY(view.named(QStringLiteral("User :  ") + operatorEmail));
    QCOMPARE(m_run->program->appState()->currentUser()->localId, m_account.localId);

    QVERIFY(view.type(field("sessionNumberField"), QStringLiteral("58")));
    QCOMPARE(m_run->program->appState()->sessionNumber(), std::optional<qint64>(58));

    QVERIFY(view.click(view.named(QStringLiteral("Sign Out"))));
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("loginView"), screenWaitMs);
    QTRY_VERIFY(!m_run->program->appState()->hasUser());
    // Looked up again because the login screen is shown anew. The pointers from before the sign-in
    // belong to the screen that was left and must not be used.
    emailField = view.named(QStringLiteral("Email"));
    passwordField = view.named(QStringLiteral("Password"));
    QCOMPARE(emailField->property("text").toString(), QString());
    QCOMPARE(passwordField->property("text").toString(), QString());

    QVERIFY(view.type(emailField, operatorEmail));
    QVERIFY(view.type(passwordField, operatorPassword));
    QVERIFY(view.click(view.named(QStringLiteral("Sign In"))));
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);
    // Nothing was typed on this session screen: the 58 comes from the state that outlived the
    // sign-out, and it is enough to enable "Next".
    QCOMPARE(field("sessionNumberField")->property("text").toString(), QStringLiteral("58"));
    QVERIFY(view.named(QStringLiteral("Next"))->isEnabled());
}

// The field and the state must agree after every edit, whether typed, pasted or deleted.
// Characters that are not digits drop out one by one, while digits that would make the number too
// large leave the field as it was.
void TestViews::sessionNumberField()
{
    // One record in session 7, needed only for the last step, where "007" must find it.
    QVERIFY(m_cloud.writeDocument(collection(7), QString(), LocalCloud::timeRecord(1, 1, 1, 10)));
    QVERIFY(start(storedToken()));
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);
    QQuickItem* number = field("sessionNumberField");
    QQuickItem* next = view.named(QStringLiteral("Next"));
    app::AppState* state = m_run->program->appState();
    QVERIFY(!next->isEnabled());

    QVERIFY(view.type(number, QStringLiteral("12a3")));
    QCOMPARE(number->property("text").toString(), QStringLiteral("123"));
    QCOMPARE(state->sessionNumber(), std::optional<qint64>(123));

    // Selects the 123 so that the paste replaces it; without this the field would end up as 12345.
    view.keySequence(QKeySequence::SelectAll);
    QGuiApplication::clipboard()->setText(QStringLiteral("4-5"));
    view.keySequence(QKeySequence::Paste);
    QCOMPARE(number->property("text").toString(), QStringLiteral("45"));
    QCOMPARE(state->sessionNumber(), std::optional<qint64>(45));

    // Digits past the largest session number are refused as letters are, typed or pasted:
    // the field shows exactly the number in use, and the cursor stays where it was.
    const QString longest = QStringLiteral("1844674407370955161");
    // All 19 digits fit, and the "6" typed after them is the one refused.
    view.keySequence(QKeySequence::SelectAll);
    QVERIFY(view.type(number, longest + QStringLiteral("6")));
    QCOMPARE(number->property("text").toString(), longest);
    QCOMPARE(state->sessionNumber(), std::optional<qint64>(longest.toLongLong()));
    // With the cursor in front, a 9 would make a number of 20 digits. Checking the cursor
    // afterwards shows that the refused key didn't move it either.
    view.key(Qt::Key_Home);
    QVERIFY(view.type(number, QStringLiteral("9")));
    QCOMPARE(number->property("text").toString(), longest);
    QCOMPARE(number->property("cursorPosition").toInt(), 0);
    QGuiApplication::clipboard()->setText(QStringLiteral("12345678901234567890123456789"));
    // The old number is selected here, and it must survive: an oversized paste is refused as a
    // whole and doesn't delete the selection first or keep as many digits as would fit.
    view.keySequence(QKeySequence::SelectAll);
    view.keySequence(QKeySequence::Paste);
    QCOMPARE(number->property("text").toString(), longest);
    QCOMPARE(state->sessionNumber(), std::optional<qint64>(longest.toLongLong()));
    QGuiApplication::clipboard()->setText(QStringLiteral("45"));
    view.keySequence(QKeySequence::SelectAll);
    view.keySequence(QKeySequence::Paste);
    QCOMPARE(number->property("text").toString(), QStringLiteral("45"));

    // The field holds 45: the first Backspace leaves 4, still a number, and the second leaves
    // nothing, so the state has no session number and "Next" is disabled.
    view.key(Qt::Key_Backspace);
    QVERIFY(next->isEnabled());
    view.key(Qt::Key_Backspace); // no event loop turn: "Next" is grey at once
    QVERIFY(!next->isEnabled());
    QVERIFY(!state->sessionNumber());

    // 007 is session 7, which holds one record: the clearing question comes.
    QVERIFY(view.type(number, QStringLiteral("007")));
    // The zeros stay in the field as typed; only the number behind it is 7.
    QCOMPARE(number->property("text").toString(), QStringLiteral("007"));
    QVERIFY(view.click(next));
    QTRY_VERIFY(view.byObjectName(QStringLiteral("customDialogContent")));
    QCOMPARE(m_run->database->listings.size(), 1);
    // A Listing holds the collection, the most documents asked for and the number that came back.
    // One document is enough to know that the session isn't empty, so the check asks for no more.
    QCOMPARE(m_run->database->listings.first(), (RecordingDatabase::Listing{collection(7), 1, 1}));
}

// An empty session needs no question, so "Next" leads straight to the main screen. Going back with
// "Change" must then keep the number.
void TestViews::nextOnEmptySessionReachesTheMainScreen()
{
    QVERIFY(start(storedToken()));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("sessionView"), screenWaitMs);

    QVERIFY(chooseSession(201));

    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("mainScreen"), screenWaitMs);
    QVERIFY(m_run->view->named(QStringLiteral("Timing Session 201")));
    // The emptiness check, then the main screen's own load of the session.
    QTRY_COMPARE(m_run->database->listings.size(), 2);
    // Up to 1024 documents asked for, none returned.
    QCOMPARE(m_run->database->listings.at(1),
             (RecordingDatabase::Listing{collection(201), 1024, 0}));

    // "Change" brings back a fresh session screen with the number chosen.
    QVERIFY(m_run->view->click(m_run->view->named(QStringLiteral("Change"))));
    QTRY_COMPARE_WITH_TIMEOUT(m_run->view->screen(), QStringLiteral("sessionView"), screenWaitMs);
    QCOMPARE(field("sessionNumberField")->property("text").toString(), QStringLiteral("201"));
    QVERIFY(m_run->view->named(QStringLiteral("Next"))->isEnabled());
}

// The session screen has to stay usable when the user disappears under it: the label changes,
// "Sign Out" still works as a way to the login screen, and "Next" goes on without a lookup.
void TestViews::signedOutByTheCloudWhileOnTheSessionScreen()
{
    QVERIFY(start(storedToken()));
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);
    QVERIFY(view.type(field("sessionNumberField"), QStringLiteral("206")));

    // As when a refresh is refused: the client signs out by itself, the screen stays.
    m_run->auth->signOut();
    QTRY_VERIFY(view.named(QStringLiteral("User :  (signed out)")));
    QVERIFY(view.named(QStringLiteral("Sign Out"))->isEnabled());

    // With nobody to look the session up for, "Next" goes on without asking the cloud.
    QVERIFY(view.click(view.named(QStringLiteral("Next"))));
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("mainScreen"), screenWaitMs);
    QVERIFY(m_run->database->listings.isEmpty());
}

// Goes through the clearing question up to the answer "No", which must open the main screen and
// leave the document in the cloud.
void TestViews::nextOnSessionWithADocumentAsksToClear()
{
    QVERIFY(m_cloud.writeDocument(collection(202), QString(), LocalCloud::timeRecord(3, 1, 1, 5)));
    QVERIFY(start(storedToken()));
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);

    QVERIFY(chooseSession(202));
    QTRY_VERIFY(view.byObjectName(QStringLiteral("customDialogContent")));
    QVERIFY(!view.allNamed(QStringLiteral("The session is not Empty. Clear it ?")).isEmpty());

    // "Yes" follows the check box, both ways.
    QQuickItem* yes = view.named(QStringLiteral("Yes"));
    QQuickItem* box = view.named(QStringLiteral("Clear Session"), "QQuickCheckBox");
    QVERIFY(yes && box);
    QVERIFY(!yes->isEnabled());
    QVERIFY(view.click(box));
    QVERIFY(yes->isEnabled());
    QVERIFY(view.click(box));
    QVERIFY(!yes->isEnabled());

    // A click outside changes nothing.
    view.clickAt(QPoint(5, 520));
    // An absence can't be polled for, so the test gives a wrongly closing dialog time to go before
    // it looks.
    QTest::qWait(quietMs);
    QVERIFY(view.byObjectName(QStringLiteral("customDialogContent")));
    QCOMPARE(view.screen(), QStringLiteral("sessionView"));

    QVERIFY(view.click(view.named(QStringLiteral("No"))));
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("mainScreen"), screenWaitMs);
    QCOMPARE(m_cloud.documentPaths(collection(202)).size(), 1);
}

// When the check for documents can't reach the database, the operator must stay on the session
// screen with the number kept and "Next" enabled, ready to try again.
void TestViews::nextWithCloudUnreachableShowsTheSnackBar()
{
    LoopbackProxy proxy(m_cloud.firestoreHost());
    QVERIFY(proxy.listen());
    proxy.setRefusing(true); // every connection is closed before a byte passes
    // Only the database goes through the proxy. Auth still answers, so the stored token is
    // accepted and the session screen comes up.
    QVERIFY(start(storedToken(), proxy.host()));
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);

    QVERIFY(chooseSession(203));

    QTRY_VERIFY(view.byObjectName(QStringLiteral("snackBar")));
    QCOMPARE(view.byObjectName(QStringLiteral("snackBar"))->property("text").toString(),
             unreachableText);
    QCOMPARE(view.screen(), QStringLiteral("sessionView"));
    QCOMPARE(field("sessionNumberField")->property("text").toString(), QStringLiteral("203"));
    QVERIFY(view.named(QStringLiteral("Next"))->isEnabled());
}

// Clearing has to go on past a single page of documents and may end only when a listing comes back
// empty. The main screen must not appear before that.
void TestViews::clearingEmptiesALargeSession()
{
    QList<QJsonObject> records;
    for (int i = 0; i < 1500; ++i)
        records << LocalCloud::timeRecord(i, i, 1, 1000 + i);
    QVERIFY(m_cloud.writeDocuments(collection(204), records));
    QVERIFY(start(storedToken()));
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);

    QVERIFY(chooseSession(204));
    QTRY_VERIFY(view.byObjectName(QStringLiteral("customDialogContent")));
    QVERIFY(view.click(view.named(QStringLiteral("Clear Session"), "QQuickCheckBox")));
    QVERIFY(view.click(view.named(QStringLiteral("Yes"))));
    QTRY_VERIFY(!view.allNamed(QStringLiteral("Clear Session ...")).isEmpty());
    view.clickAt(QPoint(5, 520)); // outside: the dialog stays
    QVERIFY(!view.allNamed(QStringLiteral("Clear Session ...")).isEmpty());

    // Up to five minutes, since 1500 documents have to be deleted first.
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("mainScreen"), 300000);
    QVERIFY(!view.byObjectName(QStringLiteral("progressDialogContent")));
    // The first entry is the check made by "Next". Then the clearing takes a page of 512 and asks
    // for up to 1024, which brings the remaining 988, as 512 + 988 = 1500. A page of zero tells it
    // that nothing is left.
    const QList<RecordingDatabase::Listing> expected{{collection(204), 1, 1},
                                                     {collection(204), 512, 512},
                                                     {collection(204), 1024, 988},
                                                     {collection(204), 1024, 0},
                                                     // the main screen loads the session
                                                     {collection(204), 1024, 0}};
    QTRY_COMPARE(m_run->database->listings, expected);
    QCOMPARE(m_run->database->deletesConfirmed, 1500);
    QCOMPARE(m_cloud.documentPaths(collection(204)).size(), 0);
}

// A clearing that breaks off must not look like a finished one: the dialog closes, the session
// screen stays with its number, and the snack bar gives the reason.
void TestViews::clearingCutOffMidwayStays()
{
    QList<QJsonObject> records;
    for (int i = 0; i < 300; ++i)
        records << LocalCloud::timeRecord(i, i, 1, 1000 + i);
    QVERIFY(m_cloud.writeDocuments(collection(205), records));
    LoopbackProxy proxy(m_cloud.firestoreHost());
    QVERIFY(proxy.listen());
    QVERIFY(start(storedToken(), proxy.host()));
    ViewDriver& view = *m_run->view;
    QTRY_COMPARE_WITH_TIMEOUT(view.screen(), QStringLiteral("sessionView"), screenWaitMs);
    // The recorder calls this with the number of deletes so far, so the cut comes at a known point
    // and the number of documents left can be checked exactly.
    m_run->database->afterDelete = [&proxy](int deleted) {
        if (deleted == 100)
            proxy.close(); // cuts the connection and lets no new one in
    };

    QVERIFY(chooseSession(205));
    QTRY_VERIFY(view.byObjectName(QStringLiteral("customDialogContent")));
    QVERIFY(view.click(view.named(QStringLiteral("Clear Session"), "QQuickCheckBox")));
    QVERIFY(view.click(view.named(QStringLiteral("Yes"))));

    // One failed delete, not one for each remaining document: the clearing stops at the first
    // failure.
    QTRY_COMPARE_WITH_TIMEOUT(m_run->database->deletesFailed, 1, 60000);
    QTRY_VERIFY(!view.byObjectName(QStringLiteral("progressDialogContent")));
    QCOMPARE(view.screen(), QStringLiteral("sessionView"));
    QTRY_VERIFY(view.byObjectName(QStringLiteral("snackBar")));
    QVERIFY(view.byObjectName(QStringLiteral("snackBar"))
                ->property("text")
                .toString()
                .startsWith(QStringLiteral("Unable to clear the session: ")));
    QCOMPARE(field("sessionNumberField")->property("text").toString(), QStringLiteral("205"));
    // 300 written less 100 deleted. The count is taken from the cloud directly, past the closed
    // proxy.
    QCOMPARE(m_cloud.documentPaths(collection(205)).size(), 200);
}

// Checks that clearing lists again after each page instead of trusting the first one, so documents
// that arrive during the deletes are removed as well.
void TestViews::clearSessionTakesDocumentsArrivingMeanwhile()
{
    // The state alone, without a window, on the real client.
    QList<QJsonObject> records;
    for (int i = 0; i < 20; ++i)
        records << LocalCloud::timeRecord(i, i, 1, 1000 + i);
    QVERIFY(m_cloud.writeDocuments(collection(207), records));
    cloud::MemoryTokenStore store;
    cloud::FirebaseAuth auth(QString::fromLatin1(LocalCloud::apiKey), store);
    RecordingDatabase database(
        std::make_unique<cloud::Firestore>(QString::fromLatin1(LocalCloud::projectId), auth));
    app::AppState state(&auth, &database);
    state.setCurrentUser(cloud::UserRecord{m_account.localId, operatorEmail});
    // Two levels: the optional stays empty until the callback has run, and the Failure inside then
    // tells whether something went wrong. Both are checked, here and for the clearing below.
    std::optional<cloud::Failure> signedIn;
    auth.signIn(operatorEmail, operatorPassword, this,
                [&](cloud::Failure failure) { signedIn = failure; });
    QTRY_VERIFY(signedIn);
    QVERIFY(!*signedIn);
    // The timing service writes on while the clearing runs.
    bool wrote = false;
    // By the fifth delete the first page of 20 has already been listed, so these three new
    // documents can only be found by a later listing.
    database.afterDelete = [&](int deleted) {
        if (deleted == 5)
            wrote = m_cloud.writeDocuments(collection(207), records.mid(0, 3));
    };

    app::SessionViewState session;
    std::optional<cloud::Failure> done;
    session.clearSession(207, [&](cloud::Failure failure) { done = failure; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);

    QVERIFY(wrote);
    QVERIFY(!*done);
    // The 20 written first and the 3 that arrived during the clearing.
    QCOMPARE(database.deletesConfirmed, 23);
    QCOMPARE(database.listings.size(), 3);
    // There is no listing for a single document here, because clearSession() is called directly
    // and not through "Next". The next page finds the three late documents, and the empty one
    // after it ends the clearing.
    QCOMPARE(database.listings.at(0), (RecordingDatabase::Listing{collection(207), 512, 20}));
    QCOMPARE(database.listings.at(1), (RecordingDatabase::Listing{collection(207), 1024, 3}));
    QCOMPARE(database.listings.at(2), (RecordingDatabase::Listing{collection(207), 1024, 0}));
    QVERIFY(m_cloud.documentPaths(collection(207)).isEmpty());
}

void TestViews::outputBoxDrawsNothingOnceLinesAreIn_data()
{
    QTest::addColumn<qint64>("session");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("oneByOne"); // each line in the box before the next is written

    // The two rows use different sessions because each needs an empty one, and the documents of
    // the first stay in the cloud.
    QTest::newRow("a burst") << qint64(210) << 3000 << false;
    QTest::newRow("one at a time") << qint64(211) << 8 << true;
}

// A screen where nothing changes draws no frame: a frame on a quiet screen costs as much as any
// other, and on a laptop's battery they add up over a race. A line that comes in is drawn, with
// no frames after it, and once the lines are in, the window is still.
void TestViews::outputBoxDrawsNothingOnceLinesAreIn()
{
    QFETCH(qint64, session);
    QFETCH(int, lines);
    QFETCH(bool, oneByOne);
    QVERIFY(openEmptyMainScreen(session));
    QQuickItem* box = field("serverOutput");
    QVERIFY(box);
    const auto inBox = [box] { return box->property("count").toInt(); };

    // Frames are swapped on the render thread where there is one.
    const auto swapped = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& frames = *swapped;
    QQuickWindow* window = m_run->program->window();
    // The direct connection counts in the thread that swaps the frame; a queued one would count
    // only when the main thread gets round to it, too late for the comparisons. The lambda shares
    // ownership of the counter, so a frame swapped while the test returns still has a valid one.
    const QMetaObject::Connection counting = connect(
        window, &QQuickWindow::frameSwapped, window, [swapped] { ++*swapped; },
        Qt::DirectConnection);
    // Disconnects on every way out, also when a check returns early, since the window lives on
    // until cleanup().
    const auto stopCounting = qScopeGuard([&] { disconnect(counting); });
    // The screen's own arrival done: no frame for a while.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Each try compares the count over 300 ms, and the wait ends with the first stretch
            // that had no frame.
            const int before = frames;
            QTest::qWait(300);
            return frames == before;
        },
        screenWaitMs));

    // The baseline: frames drawn while the screen was opening don't count against the lines.
    const int quietBefore = frames;
    QList<QJsonObject> records;
    for (int i = 1; i <= lines; ++i)
        records << LocalCloud::timeRecord(i, i, 1, 360000000 + i * 10000);
    // Waiting for each line before writing the next keeps lines from sharing a frame, so this row
    // measures the cost of single lines; the other row writes them all at once.
    if (oneByOne) {
        for (int i = 0; i < lines; ++i) {
            QVERIFY(m_cloud.writeDocument(collection(session), QString(), records.at(i)));
            QTRY_COMPARE_WITH_TIMEOUT(inBox(), i + 1, screenWaitMs);
        }
    } else {
        QVERIFY(m_cloud.writeDocuments(collection(session), records));
        QTRY_COMPARE_WITH_TIMEOUT(inBox(), lines, screenWaitMs);
    }
    QTest::qWait(quietMs / 2); // the last line's frames
    // The offscreen platform's render loop, which is not threaded, draws a change in two frames;
    // a windowing system's threaded loop in one (bench_idle counts those).
    const int drawn = frames - quietBefore;
    // For 8 lines, between 1 and 16 frames. The lower bound shows that the counter works at all;
    // without it, a dead connection would pass.
    QVERIFY2(drawn >= 1 && drawn <= 2 * lines,
             qPrintable(QStringLiteral("%1 frames for %2 lines").arg(drawn).arg(lines)));

    QTest::qWait(quietMs);
    // No frame may be added after the count above. If 12 frames came before the lines and 8 with
    // them, the total must still be 20 after the wait.
    QCOMPARE(frames - quietBefore - drawn, 0);
}

// Up and Down move the lines by one, Page Up and Page Down by a box less a line, Home and End to
// the newest and the oldest line; never past either end.
void TestViews::outputBoxByKeyboard()
{
    const qint64 session = 212;
    QVERIFY(openEmptyMainScreen(session));
    QList<QJsonObject> records;
    for (int i = 1; i <= 60; ++i)
        records << LocalCloud::timeRecord(i, i, 1, 360000000 + i * 10000);
    QVERIFY(m_cloud.writeDocuments(collection(session), records));
    QQuickItem* list = field("serverOutput");
    QVERIFY(list);
    QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 60, screenWaitMs);

    // indexAt() takes a position in the list's whole content, so the scroll offset is added to
    // turn a height in the box into one. It gives -1 where there is no row.
    const auto rowAt = [list](qreal y) { // in the box, from its top
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 5),
                                  Q_ARG(qreal, list->property("contentY").toReal() + y));
        return row;
    };
    // One pixel inside each edge, so the answer doesn't depend on which row owns the edge itself.
    const auto top = [&] { return rowAt(1); };
    const auto bottom = [&] { return rowAt(list->height() - 1); };
    QTRY_COMPARE(top(), 0); // laid out
    ViewDriver& view = *m_run->view;
    QVERIFY(view.click(list)); // gives the box the keyboard
    QVERIFY(list->hasActiveFocus());

    view.key(Qt::Key_Down);
    QTRY_COMPARE(top(), 1);
    view.key(Qt::Key_Down);
    view.key(Qt::Key_Up);
    QTRY_COMPARE(top(), 1);

    // With row 1 at the top, this is the last row before the page down. If it is 20, the page must
    // bring row 19 or 20 to the top, so that no line is skipped unread.
    const int lastInSight = bottom();
    view.key(Qt::Key_PageDown);
    QTRY_VERIFY2(top() > lastInSight - 2 && top() <= lastInSight,
                 qPrintable(QStringLiteral("a page down from rows 1-%1 shows row %2 at the top")
                                .arg(lastInSight)
                                .arg(top())));
    view.key(Qt::Key_PageUp);
    QTRY_COMPARE(top(), 1);

    view.key(Qt::Key_End);
    QTRY_COMPARE(bottom(), 59);
    // The exact offset, not just the row: at the end, further keys must not shift the content by
    // even part of a line.
    const qreal endY = list->property("contentY").toReal();
    view.key(Qt::Key_Down);
    view.key(Qt::Key_PageDown);
    QCOMPARE(list->property("contentY").toReal(), endY);

    view.key(Qt::Key_Home);
    QTRY_COMPARE(top(), 0);
    const qreal homeY = list->property("contentY").toReal();
    view.key(Qt::Key_Up);
    view.key(Qt::Key_PageUp);
    QCOMPARE(list->property("contentY").toReal(), homeY);
    // A ListView's content needn't begin at 0, as its origin can move when rows are added. The
    // start is therefore compared with originY.
    QCOMPARE(homeY, list->property("originY").toReal());

    // The line menu from the keyboard: for the top line in sight, which it selects, or for the
    // first selected line in sight.
    auto* lines = list->property("model").value<app::OutputLines*>();
    QVERIFY(lines);
    // Looked up afresh at each call, because the item exists only while the menu does and may be
    // null before and after.
    const auto menuItem = [&] { return view.named(QStringLiteral("Resend from here"), "QQuickAbstractButton"); };
    const auto closeMenu = [&] {
        view.key(Qt::Key_Escape);
        QTRY_VERIFY(!menuItem() || !menuItem()->isVisible());
    };
    view.key(Qt::Key_Down);
    QTRY_COMPARE(top(), 1);
    lines->clearSelection(); // the click that gave the box the keyboard selected a line
    view.key(Qt::Key_Menu);
    QTRY_VERIFY(menuItem() && menuItem()->isVisible());
    // Row 1 is the top line in sight after the Down key, and row 0 lies above the box. Opening the
    // menu with nothing selected must pick the visible one.
    QVERIFY(lines->isSelected(1));
    QVERIFY(!lines->isSelected(0));
    closeMenu();
    // The false makes row 3 the only selected line, in place of row 1. The menu must then keep to
    // row 3, although row 1 is still at the top.
    lines->select(3, false);
    view.key(Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(menuItem() && menuItem()->isVisible());
    QVERIFY(lines->isSelected(3));
    QVERIFY(!lines->isSelected(1));
    closeMenu();
}

// Supplies main() with a GUI application for the tests. The moc include after it is needed because
// a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestViews)
#include "tst_views.moc"
