// The screens' and start-up's own logic against a scripted cloud: what they ask for, in which
// order, and what they make of the answers. The cloud's real behaviour is tested in tst_views.

#include "scriptedcloud.h"

#include <anotheruserslink.h>
#include <folderfault.h>

#include <appstate.h>
#include <continueoffer.h>
#include <journal.h>
#include <loginviewstate.h>
#include <mainscreenstate.h>
#include <program.h>
#include <savepathdialogstate.h>
#include <savetarget.h>
#include <sessionclearing.h>
#include <sessionviewstate.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Drives the app's view-state classes and its start-up in one process, against auth and database
// clients that answer from queues and record what they are asked. A test queues its answers, acts
// on a state object, turns the event loop until the outcome arrives, then compares signals, state
// and recorded calls. The view states are built without arguments yet work on the AppState that
// init() has just made, so that object must exist first. Tests of Program drop it beforehand,
// because the program brings its own. After each row cleanup() also fails the test if a call came
// that had no scripted answer.
Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;
using mivo::apptest::ScriptedAuth;
using mivo::apptest::ScriptedDatabase;

namespace
{

// Stands for "no session number" in the data tables, whose columns hold a plain qint64. Zero
// cannot serve here, as session 0 is a real session with rows of its own.
constexpr qint64 none = -1;

// Turns a table value into what AppState takes: number(-1) gives nullopt, number(0) gives an
// optional holding 0. Tests that fetch a column called "number" hide this function and have to
// write ::number.
std::optional<qint64> number(qint64 n)
{
    return n == none ? std::nullopt : std::optional<qint64>(n);
}

// The user of the signed-in rows. The id is part of the collection paths expected in the recorded
// calls, such as timing_sessions/uid-1/session_data_7, so a change here must be made there too.
const cloud::UserRecord operatorUser{QStringLiteral("uid-1"), QStringLiteral("op@example.com")};

// Makes the failing answer for the queues. Its text is what the tests look for again in outcomes,
// snack bars and debug output.
cloud::CloudError error(const char* text)
{
    return {QString::fromUtf8(text)};
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot with the suffix _data
// fills the table for the slot of the same name, which then runs once per row, with init() and
// cleanup() around each row.
class TestAppStates : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(), so the application-wide preparation is not repeated for
    // each row.
    void initTestCase() { app::Program::prepareApplication(); }
    void init();
    void cleanup();

    void sessionFieldEdit_data();
    void sessionFieldEdit();
    void sessionFieldStartsFromSessionNumber();
    void nextEnabledFollowsTheField();

    void isSessionEmpty_data();
    void isSessionEmpty();
    void nextLeadsOn_data();
    void nextLeadsOn();
    void nextKeepsTheNumberItChecked_data();
    void nextKeepsTheNumberItChecked();

    void clearingListsAndDeletesInOrder();
    void clearingDeletesOnlyTheSessionsRecords_data();
    void clearingDeletesOnlyTheSessionsRecords();
    void clearingStopsAtTheFirstFailure_data();
    void clearingStopsAtTheFirstFailure();
    void clearSessionWithNothingToClear_data();
    void clearSessionWithNothingToClear();
    void clearSessionAnswer_data();
    void clearSessionAnswer();
    void clearingThatFailsShowsTheReason_data();
    void clearingThatFailsShowsTheReason();

    void startAnswer_data();
    void startAnswer();
    void startDialogSentence_data();
    void startDialogSentence();
    void resendSentence_data();
    void resendSentence();

    void saveTargetOfAChosenFile_data();
    void saveTargetOfAChosenFile();
    void saveTargetIsALocalFile_data();
    void saveTargetIsALocalFile();
    void saveDialogAsksAboutTheFileWritten_data();
    void saveDialogAsksAboutTheFileWritten();

    void saveDialogTakesNoFolder_data();
    void saveDialogTakesNoFolder();
    void signIn_data();
    void signIn();

    void startUpWithoutToken();
    void startUpRegistersRobotoMono();
    void startUpWithToken_data();
    void startUpWithToken();
    void signInStateHandler();
    void tokenStoreFailureFallsBackToMemory_data();
    void tokenStoreFailureFallsBackToMemory();

private:
    // The state holds plain pointers to the two clients, so it is declared after them and would be
    // destroyed before them even without cleanup().
    std::unique_ptr<ScriptedAuth> m_auth;
    std::unique_ptr<ScriptedDatabase> m_database;
    std::unique_ptr<app::AppState> m_state;
};

// Fresh clients for each row: answers left unused and calls recorded by one row cannot reach the
// next.
void TestAppStates::init()
{
    m_auth = std::make_unique<ScriptedAuth>();
    m_database = std::make_unique<ScriptedDatabase>();
    // Ownership stays with the two members above; the state only gets their addresses, so both
    // have to be made first.
    m_state = std::make_unique<app::AppState>(m_auth.get(), m_database.get());
}

void TestAppStates::cleanup()
{
    // The state goes before the clients it points to. In the start-up tests it is null by now, and
    // reset() then does nothing.
    m_state.reset();
    m_database.reset();
    m_auth.reset();
    // A request that nobody queued an answer for fails the row here, even if the row's own checks
    // passed.
    QCOMPARE(apptest::takeUnscriptedCalls(), QStringList());
}

// "before" is the number held when the field is created; "edited" and "cursor" are what the field
// contains right after the operator's change. The last three columns are the text, cursor and
// number that must come of it.
void TestAppStates::sessionFieldEdit_data()
{
    QTest::addColumn<qint64>("before");
    QTest::addColumn<QString>("edited");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("textCursor");
    QTest::addColumn<qint64>("after");

    QTest::newRow("digit typed") << qint64(12) << "123" << 3 << "123" << 3 << qint64(123);
    // A dropped character in front of the cursor moves the cursor back by one: "12a" with the
    // cursor at 3 becomes "12" with it at 2.
    QTest::newRow("letter typed") << qint64(12) << "12a" << 3 << "12" << 2 << qint64(12);
    QTest::newRow("pasted 4-5") << none << "4-5" << 3 << "45" << 2 << qint64(45);
    // "4-x5" pasted between the digits of "19" gives "14-x59" with the cursor at 5. Two of the
    // five characters before the cursor are dropped, so it lands at 3 in "1459", still in front of
    // the 9.
    QTest::newRow("pasted into the middle")
        << qint64(19) << "14-x59" << 5 << "1459" << 3 << qint64(1459);
    // The text cannot be rebuilt from the number, since 7 would come back as "7".
    QTest::newRow("leading zeros kept in the text")
        << none << "007" << 3 << "007" << 3 << qint64(7);
    QTest::newRow("zero") << none << "0" << 1 << "0" << 1 << qint64(0);
    // An empty field means no number at all, which the row above keeps apart from the number 0.
    QTest::newRow("last digit deleted") << qint64(5) << "" << 0 << "" << 0 << none;
    QTest::newRow("only non-digits pasted") << qint64(3) << "abc" << 3 << "" << 0 << none;
    QTest::newRow("largest 64-bit number")
        << none << "9223372036854775807" << 19 << "9223372036854775807" << 19
        << std::numeric_limits<qint64>::max();
    // One more than the largest qint64. A refused edit brings the old text back with the cursor as
    // far from the end as it was in the edited text: at the end of 19 characters before, so at the
    // end of "922", which is 3.
    QTest::newRow("beyond 64 bits refused, the number and text kept")
        << qint64(922) << "9223372036854775808" << 19 << "922" << 3 << qint64(922);
    QTest::newRow("a 20th digit typed is refused")
        << qint64(1844674407370955161) << "18446744073709551616" << 20 << "1844674407370955161"
        << 19 << qint64(1844674407370955161);
    // The cursor stands one character before the end of the edited text, so it returns to 1 in
    // "12", the place where the paste began.
    QTest::newRow("a long paste into the middle is refused")
        << qint64(12) << "1999999999999999999992" << 21 << "12" << 1 << qint64(12);
    // The value decides, not the length: 24 characters are accepted because they amount to 42.
    QTest::newRow("leading zeros past 19 digits still fit")
        << none << "000000000000000000000042" << 24 << "000000000000000000000042" << 24
        << qint64(42);
}

void TestAppStates::sessionFieldEdit()
{
    QFETCH(qint64, before);
    QFETCH(QString, edited);
    QFETCH(int, cursor);
    // Set before the view state is built, as the field takes its first text from this number.
    m_state->setSessionNumber(number(before));
    app::SessionViewState state;

    state.edit(edited, cursor);

    QTEST(state.text(), "text");
    QTEST(state.cursorPosition(), "textCursor");
    QFETCH(qint64, after);
    // The edit goes straight through to the shared AppState; no "Next" is needed for that.
    QCOMPARE(m_state->sessionNumber(), number(after));
}

// Two state objects are used because the starting text comes from the number present at
// construction. No number gives an empty field with "Next" disabled.
void TestAppStates::sessionFieldStartsFromSessionNumber()
{
    m_state->setSessionNumber(42);
    app::SessionViewState withNumber;
    QCOMPARE(withNumber.text(), QStringLiteral("42"));
    QVERIFY(withNumber.nextEnabled());

    m_state->setSessionNumber(std::nullopt);
    app::SessionViewState withoutNumber;
    QCOMPARE(withoutNumber.text(), QString());
    QVERIFY(!withoutNumber.nextEnabled());
}

// The signal is expected once per real change: from disabled to enabled with "5", and back with
// the empty text. Both are checked without a wait, so they must happen inside edit().
void TestAppStates::nextEnabledFollowsTheField()
{
    app::SessionViewState state;
    QSignalSpy changed(&state, &app::SessionViewState::nextEnabledChanged);

    state.edit(QStringLiteral("5"), 1);
    QVERIFY(state.nextEnabled());
    QCOMPARE(changed.size(), 1);

    state.edit(QString(), 0); // no event loop turn needed: "Next" goes grey at once
    QVERIFY(!state.nextEnabled());
    QCOMPARE(changed.size(), 2);
}

// The last column spells the three possible results as text, so that an error and its message fit
// in the same column as true and false.
void TestAppStates::isSessionEmpty_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<qint64>("number");
    QTest::addColumn<int>("documents"); // -1: the listing fails
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("outcome");

    const QStringList list7{QStringLiteral("list timing_sessions/uid-1/session_data_7 1")};
    // Without a user or a number there is no collection to ask about, so the answer is "empty" and
    // no request goes out. The empty call list proves the second part.
    QTest::newRow("nobody signed in") << false << qint64(7) << 0 << QStringList() << "true";
    QTest::newRow("no number") << true << none << 0 << QStringList() << "true";
    QTest::newRow("empty page") << true << qint64(7) << 0 << list7 << "true";
    QTest::newRow("one document") << true << qint64(7) << 1 << list7 << "false";
    // A failed listing is passed on as an error. Taken for "empty", it would open a session whose
    // documents nobody was asked about.
    QTest::newRow("listing fails") << true << qint64(7) << -1 << list7 << "error: UNAVAILABLE";
    // Zero is treated as a number like the others and leads to a request; a plain test for a
    // non-zero value would break this row.
    QTest::newRow("session 0") << true << qint64(0) << 0
                               << QStringList{"list timing_sessions/uid-1/session_data_0 1"}
                               << "true";
}

void TestAppStates::isSessionEmpty()
{
    QFETCH(bool, signedIn);
    QFETCH(qint64, number);
    QFETCH(int, documents);
    if (signedIn)
        m_state->setCurrentUser(operatorUser);
    // An answer is queued even for the rows that should send nothing. It stays unused there, and
    // only the recorded calls tell whether a request was made.
    if (documents < 0)
        m_database->listAnswers.push_back(error("UNAVAILABLE"));
    else
        m_database->listAnswers.push_back(ScriptedDatabase::page("c", 0, documents));
    app::SessionViewState state;

    // Empty until the callback runs, which lets the wait below tell "not answered yet" from each
    // of the three outcomes.
    std::optional<QString> outcome;
    state.isSessionEmpty(::number(number), [&](cloud::Result<bool> empty) {
        outcome = empty ? (*empty ? QStringLiteral("true") : QStringLiteral("false"))
                        : QStringLiteral("error: ") + empty.error().text;
    });
    // The answer arrives through the event loop, so the test has to turn it before it can compare
    // anything.
    QTRY_VERIFY(outcome);

    QTEST(*outcome, "outcome");
    QTEST(m_database->calls, "calls");
}

// Each result of the check has one signal that belongs to it, and the test requires that the other
// two stay silent.
void TestAppStates::nextLeadsOn_data()
{
    QTest::addColumn<int>("documents"); // -1: the listing fails
    QTest::addColumn<QString>("signal");

    QTest::newRow("empty session") << 0 << "sessionChosen";
    QTest::newRow("session with documents") << 1 << "clearConfirmationRequested";
    QTest::newRow("cloud unreachable") << -1 << "snackBarRequested";
}

void TestAppStates::nextLeadsOn()
{
    QFETCH(int, documents);
    QFETCH(QString, signal);
    m_state->setCurrentUser(operatorUser);
    m_state->setSessionNumber(7);
    // The page's collection name does not matter here: the check only looks at whether a document
    // came back, so the short "c" will do.
    if (documents < 0)
        m_database->listAnswers.push_back(error("UNAVAILABLE"));
    else
        m_database->listAnswers.push_back(ScriptedDatabase::page("c", 0, documents));
    app::SessionViewState state;
    QSignalSpy chosen(&state, &app::SessionViewState::sessionChosen);
    QSignalSpy confirm(&state, &app::SessionViewState::clearConfirmationRequested);
    QSignalSpy snackBar(&state, &app::SessionViewState::snackBarRequested);

    state.next();
    state.next(); // pressed again while the first check runs: one check decides
    // Adding up the three counts waits for whichever outcome comes, so a wrong signal shows in the
    // comparisons below and not as a timeout.
    QTRY_COMPARE(chosen.size() + confirm.size() + snackBar.size(), 1);
    // One more turn of the event loop gives a second, unwanted signal the chance to arrive before
    // the exact counts are taken.
    QTest::qWait(0);

    QCOMPARE(chosen.size(), signal == "sessionChosen" ? 1 : 0);
    QCOMPARE(confirm.size(), signal == "clearConfirmationRequested" ? 1 : 0);
    QCOMPARE(snackBar.size(), signal == "snackBarRequested" ? 1 : 0);
    if (!snackBar.isEmpty())
        QCOMPARE(snackBar.first().first().toString(),
                 QStringLiteral("Unable to access the server.\nCheck your internet connection."));
    // A single listing although next() was called twice.
    QCOMPARE(m_database->calls,
             QStringList{QStringLiteral("list timing_sessions/uid-1/session_data_7 1")});
    // After the outcome the button works again, also when the cloud could not be reached, so the
    // operator can retry.
    QVERIFY(state.nextEnabled());
}

void TestAppStates::nextKeepsTheNumberItChecked_data()
{
    QTest::addColumn<int>("documents"); // -1: the listing fails
    QTest::addColumn<QString>("answer"); // to the clearing question, when it comes
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<qint64>("opened"); // none: the main screen does not come

    const QString list7 = QStringLiteral("list timing_sessions/uid-1/session_data_7 ");
    const QString delete7 = QStringLiteral("delete timing_sessions/uid-1/session_data_7/d0");
    QTest::newRow("empty session") << 0 << "" << QStringList{list7 + "1"} << qint64(7);
    QTest::newRow("not empty, kept")
        << 1 << "No" << QStringList{list7 + "1"} << qint64(7);
    // The first listing is the check behind "Next". The clearing then lists for itself, deletes
    // d0, and lists again; that last page is empty and ends it.
    QTest::newRow("not empty, cleared")
        << 1 << "Yes" << QStringList{list7 + "1", list7 + "512", delete7, list7 + "1024"}
        << qint64(7);
    QTest::newRow("cloud unreachable") << -1 << "" << QStringList{list7 + "1"} << none;
}

// The operator types another number while "Next" checks, and again while the clearing question
// is up: the number pressed for is the one checked, cleared and opened.
void TestAppStates::nextKeepsTheNumberItChecked()
{
    QFETCH(int, documents);
    QFETCH(QString, answer);
    QFETCH(qint64, opened);
    m_state->setCurrentUser(operatorUser);
    m_state->setSessionNumber(7);
    if (documents < 0) {
        m_database->listAnswers.push_back(error("UNAVAILABLE"));
    } else {
        // Here the page needs the real collection name, because a clearing deletes only documents
        // that lie directly in the session's collection.
        m_database->listAnswers.push_back(ScriptedDatabase::page(QStringLiteral("timing_sessions/uid-1/session_data_7"), 0, documents));
        if (answer == "Yes") {
            // The answers are used up in order: the check took the page before, the clearing gets
            // the same document again here, and the empty list further down tells it that nothing
            // is left.
            m_database->listAnswers.push_back(ScriptedDatabase::page(QStringLiteral("timing_sessions/uid-1/session_data_7"), 0, documents));
            for (int i = 0; i < documents; ++i)
                m_database->deleteAnswers.push_back(std::nullopt);
            m_database->listAnswers.push_back(cloud::DocumentList());
        }
    }
    app::SessionViewState state;
    // The outer optional says whether the main screen came, the inner one is the session number at
    // that very moment. A plain optional could not tell "did not open" from "opened without a
    // number".
    std::optional<std::optional<qint64>> openedNumber; // set when the main screen comes
    connect(&state, &app::SessionViewState::sessionChosen, this,
            [&] { openedNumber = m_state->sessionNumber(); });
    QSignalSpy confirm(&state, &app::SessionViewState::clearConfirmationRequested);
    QSignalSpy snackBar(&state, &app::SessionViewState::snackBarRequested);

    state.next();
    // Busy lasts from the press until the outcome. While it does, edits are dropped, so the "78"
    // below changes neither the text nor the number.
    QVERIFY(state.busy());
    state.edit(QStringLiteral("78"), 2); // the check has not answered yet
    QCOMPARE(state.text(), QStringLiteral("7"));
    QCOMPARE(m_state->sessionNumber(), std::optional<qint64>(7));
    // Waits for exactly one of question, message or main screen. With a question the matter is
    // still open and the answer has to be given below.
    QTRY_COMPARE(confirm.size() + snackBar.size() + int(openedNumber.has_value()), 1);
    if (!confirm.isEmpty()) {
        // The question keeps the state busy although the check itself is over; this is what
        // protects the number until the operator has answered.
        QVERIFY(state.busy());
        state.edit(QStringLiteral("8"), 1); // behind the question
        state.clearSessionAnswered(answer);
        // Both ways out are awaited, so that a clearing that fails by mistake ends the wait at
        // once and shows in the checks that follow.
        QTRY_VERIFY(openedNumber || !snackBar.isEmpty());
    }
    QTest::qWait(0);

    QTEST(m_database->calls, "calls");
    if (opened == none)
        QVERIFY(!openedNumber);
    else
        QCOMPARE(openedNumber, std::optional(number(opened)));
    // Whichever way it ended, the state is free again and still shows the 7 that was pressed for,
    // not the 78 or the 8 typed meanwhile.
    QVERIFY(!state.busy());
    QCOMPARE(state.text(), QStringLiteral("7"));
    if (!snackBar.isEmpty()) { // the field is the operator's again
        state.edit(QStringLiteral("8"), 1);
        QCOMPARE(m_state->sessionNumber(), std::optional<qint64>(8));
    }
}

// The clearing works in rounds: list, delete what was listed one by one, list again, until a
// listing comes back empty. A single round would leave behind what arrived during the deletes.
void TestAppStates::clearingListsAndDeletesInOrder()
{
    const QString c = QStringLiteral("timing_sessions/uid-1/session_data_3");
    m_database->listAnswers.push_back(ScriptedDatabase::page(c, 0, 3));
    // One document numbered from 3, so d3, follows the first page's d0 to d2.
    m_database->listAnswers.push_back(ScriptedDatabase::page(c, 3, 1)); // arrived meanwhile
    m_database->listAnswers.push_back(cloud::DocumentList());
    // Three deletes for the first page and one for the second. A fifth would have no answer and
    // fail in cleanup().
    m_database->deleteAnswers.assign(4, std::nullopt);
    app::SessionClearing clearing(*m_database, c);

    // Two levels again: the outer optional is set when the callback runs, the inner Failure is
    // empty on success. Hence the check for !*done after the wait for done.
    std::optional<cloud::Failure> done;
    clearing.start([&](cloud::Failure failure) { done = failure; });
    QTRY_VERIFY(done);

    QVERIFY(!*done);
    // The exact order matters: the second listing may start only when all of the first page is
    // deleted.
    const QStringList expected{"list " + c + " 512",  "delete " + c + "/d0", "delete " + c + "/d1",
                               "delete " + c + "/d2", "list " + c + " 1024", "delete " + c + "/d3",
                               "list " + c + " 1024"};
    QCOMPARE(m_database->calls, expected);
    QVERIFY2(!m_database->overlapped, "a request started before the previous one was answered");
}

// The clearing under test is for the collection "c/s". A document name counts as one of its
// records only if exactly one non-empty part follows the collection, with or without the long
// prefix.
void TestAppStates::clearingDeletesOnlyTheSessionsRecords_data()
{
    QTest::addColumn<QString>("listed");
    QTest::addColumn<bool>("deleted");

    // The prefix of a full document name. Both spellings have to be recognised, and the delete
    // call is expected with the name just as it was listed.
    const QString root = QStringLiteral("projects/p/databases/(default)/documents/");
    QTest::newRow("a record") << "c/s/d0" << true;
    QTest::newRow("a record, full name") << root + "c/s/d0" << true;
    QTest::newRow("another collection") << "c/t/d0" << false;
    // Guards against a comparison by prefix without the separator, which would take "c/s2/d0" for
    // a record of "c/s".
    QTest::newRow("a name that starts alike") << "c/s2/d0" << false;
    QTest::newRow("in a record's subcollection") << "c/s/d0/sub/x" << false;
    QTest::newRow("another collection, full name") << root + "c/t/d0" << false;
    QTest::newRow("the collection itself") << "c/s/" << false;
}

// A listing that names anything but the session's records deletes nothing of it, and the
// clearing fails.
void TestAppStates::clearingDeletesOnlyTheSessionsRecords()
{
    QFETCH(QString, listed);
    QFETCH(bool, deleted);
    m_database->listAnswers.push_back(cloud::DocumentList{cloud::Document{listed, {}}});
    // Ends the clearing in the rows that delete. Where the listed name is refused, no second
    // listing happens and this stays unused.
    m_database->listAnswers.push_back(cloud::DocumentList());
    if (deleted) // a delete of anything else is unscripted, and fails the test
        m_database->deleteAnswers.push_back(std::nullopt);
    app::SessionClearing clearing(*m_database, QStringLiteral("c/s"));
    std::optional<cloud::Failure> done;
    clearing.start([&](cloud::Failure failure) { done = failure; });
    QTRY_VERIFY(done);
    QCOMPARE(m_database->calls.contains("delete " + listed), deleted);
    // One flag decides both checks: a record is deleted and the clearing succeeds, anything else
    // is left alone and the clearing reports a failure.
    QCOMPARE(!*done, deleted);
}

void TestAppStates::clearingStopsAtTheFirstFailure_data()
{
    QTest::addColumn<int>("failingDelete"); // -1: the second listing fails instead
    QTest::addColumn<QStringList>("calls");

    // With two documents listed, the delete of d0 succeeds and that of d1 fails. No further delete
    // and no new listing may follow.
    QTest::newRow("second delete fails")
        << 1 << QStringList{"list c 512", "delete c/d0", "delete c/d1"};
    QTest::newRow("second listing fails")
        << -1 << QStringList{"list c 512", "delete c/d0", "delete c/d1", "list c 1024"};
}

void TestAppStates::clearingStopsAtTheFirstFailure()
{
    QFETCH(int, failingDelete);
    m_database->listAnswers.push_back(ScriptedDatabase::page("c", 0, 2));
    // For -1 both deletes succeed, so the error is met by the listing after them. Otherwise as
    // many successes as the index says come first: an index of 1 means one success, then the
    // error.
    if (failingDelete < 0) {
        m_database->deleteAnswers.assign(2, std::nullopt);
        m_database->listAnswers.push_back(error("UNAVAILABLE"));
    } else {
        for (int i = 0; i < failingDelete; ++i)
            m_database->deleteAnswers.push_back(std::nullopt);
        m_database->deleteAnswers.push_back(error("UNAVAILABLE"));
    }
    app::SessionClearing clearing(*m_database, QStringLiteral("c"));

    // Counts how often the callback runs. A clearing that reported its failure and then carried on
    // to report again would pass the other checks but not this one.
    int answers = 0;
    std::optional<cloud::Failure> done;
    clearing.start([&](cloud::Failure failure) {
        ++answers;
        done = failure;
    });
    QTRY_VERIFY(done);
    QTest::qWait(0);

    QVERIFY(*done);
    // The cloud's own text reaches the caller unchanged; the wording around it is added further
    // up, by the view state.
    QCOMPARE((*done)->text, QStringLiteral("UNAVAILABLE"));
    QTEST(m_database->calls, "calls");
    QCOMPARE(answers, 1);
}

void TestAppStates::clearSessionWithNothingToClear_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<qint64>("number");

    QTest::newRow("nobody signed in") << false << qint64(7);
    QTest::newRow("no number") << true << none;
}

// Done at once, with no request, yet never before the caller has returned.
void TestAppStates::clearSessionWithNothingToClear()
{
    QFETCH(bool, signedIn);
    QFETCH(qint64, number);
    if (signedIn)
        m_state->setCurrentUser(operatorUser);
    app::SessionViewState state;

    std::optional<cloud::Failure> done;
    state.clearSession(::number(number), [&](cloud::Failure failure) { done = failure; });
    // Checked right after the call and before any event loop turn. A callback that ran inside
    // clearSession() would reach callers that have not finished their own setup.
    QVERIFY(!done);
    QTRY_VERIFY(done);

    QVERIFY(!*done);
    // The success reported here is one without any request, not one that a clearing produced.
    QCOMPARE(m_database->calls, QStringList());
}

// The rows cross the answer given with a clearing that fails and with the state of the session's
// journal file. "chosen" is how often the main screen is asked for.
void TestAppStates::clearSessionAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("clearingFails");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<QStringList>("calls");
    // "held": another copy of the program has the session open; "read-only": no copy can have
    // its journal, the folder is read-only
    QTest::addColumn<QString>("journal");

    const QString list9 = QStringLiteral("list timing_sessions/uid-1/session_data_9 ");
    const QString delete9 = QStringLiteral("delete timing_sessions/uid-1/session_data_9/d0");
    const QStringList cleared{list9 + "512", delete9, list9 + "1024"};
    QTest::newRow("No keeps the documents") << "No" << false << 1 << QStringList() << "";
    // Only the exact text "Yes" deletes anything. An answer that is not recognised must fall on
    // the harmless side, so it opens the session as "No" does.
    QTest::newRow("any other answer keeps them too") << "yes" << false << 1 << QStringList() << "";
    QTest::newRow("Yes clears, then goes on") << "Yes" << false << 1 << cleared << "";
    QTest::newRow("Yes, clearing fails: stays")
        << "Yes" << true << 0 << QStringList{list9 + "512", delete9} << "";
    QTest::newRow("Yes while another copy relays it: nothing is deleted")
        << "Yes" << false << 0 << QStringList() << "held";
    // A journal held by another copy blocks the clearing only, not the way to the main screen.
    QTest::newRow("No while another copy relays it opens it")
        << "No" << false << 1 << QStringList() << "held";
    QTest::newRow("Yes while nobody can have the journal clears")
        << "Yes" << false << 1 << cleared << "read-only";
}

void TestAppStates::clearSessionAnswer()
{
    QFETCH(QString, answer);
    QFETCH(bool, clearingFails);
    QFETCH(QString, journal);
    // "held" is the case where a clearing would delete records that another copy is still
    // relaying; "read-only" lets the clearing go ahead.
    const bool heldElsewhere = journal == u"held";
    m_state->setCurrentUser(operatorUser);
    m_state->setSessionNumber(9);
    m_database->listAnswers.push_back(ScriptedDatabase::page(QStringLiteral("timing_sessions/uid-1/session_data_9"), 0, 1));
    if (clearingFails) {
        m_database->deleteAnswers.push_back(error("UNAVAILABLE"));
    } else {
        m_database->deleteAnswers.push_back(std::nullopt);
        m_database->listAnswers.push_back(cloud::DocumentList());
    }
    // What clients had of the session before: forgotten only once the records are gone.
    QTemporaryDir journals;
    m_state->setJournalDirectory(journals.path());
    // Depends on the journal directory set just before, so the order of these two lines matters.
    const relay::JournalPlace place = m_state->journalPlace(9);
    {
        // The inner block closes this journal again. If it stayed open, the test itself would hold
        // the file and the claims below could not succeed.
        relay::RelayJournal written;
        QVERIFY(written.open(place, true));
    }
    // Makes sure there is a journal to lose; without it the later check that it is gone would
    // prove nothing.
    QVERIFY(relay::RelayJournal::read(place));
    relay::RelayJournal otherCopy;
    // A second journal object in the same process plays the other copy and keeps its claim while
    // the question is answered.
    if (heldElsewhere)
        QCOMPARE(otherCopy.claim(place), relay::RelayJournal::Claim::Taken);
    // Optional, so that the fault can be lifted before the end of the test. It is declared after
    // the temporary folder and therefore goes before it, also when the test returns early.
    std::optional<testsupport::FolderFault> readOnly;
    if (journal == u"read-only") {
        readOnly.emplace(journals.path(), testsupport::FolderFault::Kind::ReadOnly);
        // Where the folder cannot be made read-only the row has no meaning, so it is skipped with
        // the reason and not passed.
        if (!readOnly->isSet())
            QSKIP(qPrintable(readOnly->whyNot()));
    }
    app::SessionViewState state;
    QSignalSpy chosen(&state, &app::SessionViewState::sessionChosen);
    QSignalSpy clearing(&state, &app::SessionViewState::clearingChanged);
    QSignalSpy snackBar(&state, &app::SessionViewState::snackBarRequested);

    state.clearSessionAnswered(answer);
    // With the journal held elsewhere even "Yes" starts nothing: no progress dialog, no call, only
    // the message checked below.
    const bool clears = answer == "Yes" && !heldElsewhere;
    QCOMPARE(state.clearing(), clears); // the progress dialog is up at once
    QTRY_VERIFY(!state.clearing());
    QTest::qWait(0);

    QTEST(int(chosen.size()), "chosen");
    QTEST(m_database->calls, "calls");
    // Up and down again make two changes, whether the clearing succeeds or fails. No clearing
    // means that the dialog does not even flicker.
    QCOMPARE(clearing.size(), clears ? 2 : 0);
    // Neither answer nor failure takes the session number away.
    QCOMPARE(m_state->sessionNumber(), std::optional<qint64>(9));
    // A read-only folder keeps the journal: it cannot be removed there.
    QCOMPARE(relay::RelayJournal::read(place).has_value(),
             !clears || clearingFails || readOnly.has_value());
    // The one case that refuses a "Yes" outright, so it has to explain itself, and must leave the
    // operator able to try again.
    if (heldElsewhere && answer == "Yes") {
        QCOMPARE(snackBar.size(), 1);
        QCOMPARE(snackBar.first().first().toString(), relay::SessionRelay::heldElsewhereText);
        QVERIFY(!state.busy()); // "Next" can be pressed again
    } else if (!clearingFails) {
        QCOMPARE(snackBar.size(), 0);
    }
    // The clearing let go of the journal: the copy that opens the session can have it.
    readOnly.reset();
    // In the "held" rows this copy still has its claim and must give it up before it can show that
    // a new claim succeeds.
    otherCopy.close();
    QCOMPARE(otherCopy.claim(place), relay::RelayJournal::Claim::Taken);
    otherCopy.close();
    // The state outlives this function while the temporary folder does not, so the path is taken
    // away from it first.
    m_state->setJournalDirectory({});
}

void TestAppStates::clearingThatFailsShowsTheReason_data()
{
    // Two separate negative values, because "nothing fails" and "the listing fails" both let all
    // three deletes through and differ only in the last answer.
    QTest::addColumn<int>("failingDelete"); // -1: none; -2: the second listing fails
    QTest::addColumn<QString>("snackBar");  // empty: none

    QTest::newRow("second delete fails") << 1 << "Unable to clear the session: UNAVAILABLE";
    QTest::newRow("second listing fails") << -2 << "Unable to clear the session: UNAVAILABLE";
    QTest::newRow("cleared") << -1 << "";
}

// The progress dialog closes first, then the snack bar says why; a clearing that ends well
// says nothing.
void TestAppStates::clearingThatFailsShowsTheReason()
{
    QFETCH(int, failingDelete);
    QFETCH(QString, snackBar);
    m_state->setCurrentUser(operatorUser);
    m_state->setSessionNumber(9);
    m_database->listAnswers.push_back(ScriptedDatabase::page(QStringLiteral("timing_sessions/uid-1/session_data_9"), 0, 3));
    // With three documents listed, -2 queues three successes and then an error for the listing. A
    // value of 1 queues a success for d0 and an error for d1, and -1 queues three successes and an
    // empty list.
    if (failingDelete == -2) {
        m_database->deleteAnswers.assign(3, std::nullopt);
        m_database->listAnswers.push_back(error("UNAVAILABLE"));
    } else if (failingDelete >= 0) {
        for (int i = 0; i < failingDelete; ++i)
            m_database->deleteAnswers.push_back(std::nullopt);
        m_database->deleteAnswers.push_back(error("UNAVAILABLE"));
    } else {
        m_database->deleteAnswers.assign(3, std::nullopt);
        m_database->listAnswers.push_back(cloud::DocumentList());
    }
    app::SessionViewState state;
    // All three signals write into one list, which shows their order. Separate spies would only
    // give counts.
    QStringList events;
    connect(&state, &app::SessionViewState::clearingChanged, this,
            [&] { events << (state.clearing() ? "dialog up" : "dialog closed"); });
    connect(&state, &app::SessionViewState::snackBarRequested, this,
            [&](const QString& text) { events << "snack bar: " + text; });
    connect(&state, &app::SessionViewState::sessionChosen, this, [&] { events << "main screen"; });

    state.clearSessionAnswered(QStringLiteral("Yes"));
    QTRY_VERIFY(!state.clearing());
    QTest::qWait(0);

    // The dialog must be closed before the next thing appears, be it the main screen or the
    // message. Exactly three events also rule out both happening.
    const QStringList expected{"dialog up", "dialog closed",
                               snackBar.isEmpty() ? "main screen" : "snack bar: " + snackBar};
    QCOMPARE(events, expected);
    QCOMPARE(m_state->sessionNumber(), std::optional<qint64>(9));
}

// "meaning" tests how the text is read, "listens" what the screen then does. They differ for
// "Continue", which is understood but cannot be carried out here.
void TestAppStates::startAnswer_data()
{
    using StartAnswer = relay::SessionRelay::StartAnswer;
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("meaning"); // a StartAnswer; -1: none
    QTest::addColumn<bool>("listens");

    QTest::newRow("Yes") << "Yes" << int(StartAnswer::ResendOld) << true;
    QTest::newRow("No") << "No" << int(StartAnswer::OnlyNew) << true;
    // Without a journal there is nothing to continue: the server stays off and says why.
    QTest::newRow("Continue") << "Continue" << int(StartAnswer::Continue) << false;
    // The dialog hands over short fixed answers, compared exactly. The longer text on a button
    // must not pass for one merely because it begins with "No".
    QTest::newRow("a button's label is no answer") << "No Only New" << -1 << false;
    QTest::newRow("letter case counts") << "yes" << -1 << false;
    QTest::newRow("empty") << "" << -1 << false;
}

// The Start dialog's text answers, and what the main screen does with each.
void TestAppStates::startAnswer()
{
    QFETCH(QString, answer);
    QFETCH(int, meaning);
    QFETCH(bool, listens);
    // The reading of the answer needs no screen, so it is checked on its own first. The
    // enumeration value is turned into an int to leave -1 free for "no meaning".
    const auto startAnswer = app::MainScreenState::startAnswerOf(answer);
    QCOMPARE(startAnswer ? int(*startAnswer) : -1, meaning);

    // The settings belong to the shared AppState and have to be in place before the server is
    // started by the answer below.
    m_state->relaySettings().port = 0; // any free port
    app::MainScreenState state;        // no session chosen: nothing to follow, no journal
    QVERIFY(!state.continueOffer().continueOffered());
    QSignalSpy snackBar(&state, &app::MainScreenState::snackBarRequested);

    state.startAnswered(answer);

    QCOMPARE(state.serverListening(), listens);
    // The screen and the AppState must agree, as other parts read the listening flag from the
    // AppState.
    QCOMPARE(m_state->serverListening(), listens);
    // Only "Continue" leaves a message. An answer that is not understood starts nothing and says
    // nothing.
    QCOMPARE(snackBar.size(), answer == "Continue" ? 1 : 0);
    if (!snackBar.isEmpty())
        QVERIFY(snackBar.first().first().toString().startsWith(
            QStringLiteral("Unable to start the server on port 0: ")));
}

// The sentence shows what "Continue" would skip. The part about records passed over appears only
// when there are some, and without a journal there is no sentence at all.
void TestAppStates::startDialogSentence_data()
{
    QTest::addColumn<bool>("journal");
    QTest::addColumn<qint64>("lines");
    QTest::addColumn<qint64>("passed");
    QTest::addColumn<QString>("sentence"); // empty: no "Continue"

    QTest::newRow("no journal") << false << qint64(0) << qint64(0) << "";
    QTest::newRow("nothing had yet")
        << true << qint64(0) << qint64(0)
        << "The timing application already had 0 times of this session. Continue sends it the "
           "others.";
    QTest::newRow("lines had")
        << true << qint64(2) << qint64(0)
        << "The timing application already had 2 times of this session. Continue sends it the "
           "others.";
    QTest::newRow("lines had and records passed")
        << true << qint64(3) << qint64(4)
        << "The timing application already had 3 times of this session (and 4 more were passed "
           "over). Continue sends it the others.";
}

void TestAppStates::startDialogSentence()
{
    QFETCH(bool, journal);
    QFETCH(qint64, lines);
    QFETCH(qint64, passed);
    QFETCH(QString, sentence);
    // Empty means no journal, which is not the same as a journal with nothing in it: counts of 0
    // and 0 still offer "Continue", as the second row requires.
    std::optional<relay::SessionRelay::HadBefore> before;
    if (journal)
        before = relay::SessionRelay::HadBefore{lines, passed};

    const app::ContinueOffer offer(before);

    QCOMPARE(offer.continueOffered(), journal);
    QCOMPARE(offer.lines(), lines);
    QCOMPARE(offer.passed(), passed);
    QCOMPARE(offer.sentence(), sentence);
}

// The count includes the chosen line itself, so 1 means that line alone and gets a wording without
// a number.
void TestAppStates::resendSentence_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("the line alone") << 1 << "This line goes to the timing application once more:";
    QTest::newRow("with later ones")
        << 3
        << "This line and the later ones, 3 times so far, go to the timing application once "
           "more:";
}

void TestAppStates::resendSentence()
{
    QFETCH(int, lines);
    QTEST(app::MainScreenState::resendSentenceFor(lines), "sentence");
}

void TestAppStates::saveTargetOfAChosenFile_data()
{
    QTest::addColumn<QString>("chosen"); // in the folder; "url:": as a file URL
    // In the folder before: "name/" a folder, "name -> target" a link of the operator's,
    // "name => target" one of another user's, else a file.
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("written"); // empty: nothing chosen
    QTest::addColumn<bool>("asks");
    QTest::addColumn<bool>("folder");         // a folder is there: nothing can be written
    QTest::addColumn<QString>("foreignLink"); // another user's link on the way, refused

    // The export adds ".csv" to a name that lacks it, so path, question and checks all concern
    // "results.csv" and not the "results" chosen.
    QTest::newRow("nothing there")
        << "results" << QStringList() << "results.csv" << false << false << "";
    // The dialog asked about the name chosen in it, not about the one with ".csv" added.
    QTest::newRow("older.csv there, older chosen")
        << "url:older" << QStringList{"older.csv"} << "older.csv" << true << false << "";
    QTest::newRow("older.csv there and chosen: asked already")
        << "url:older.csv" << QStringList{"older.csv"} << "older.csv" << false << false << "";
    // The ending is compared by case: "r.CSV" does not count as having it and becomes "r.CSV.csv".
    // That is another file, which nobody has asked about yet.
    QTest::newRow("r.CSV.csv there, r.CSV chosen")
        << "url:r.CSV" << QStringList{"r.CSV", "r.CSV.csv"} << "r.CSV.csv" << true << false << "";
    // The name holds a percent sign. Decoded once too often or not at all, the URL would lead to a
    // different file.
    QTest::newRow("a file URL's escapes")
        << "url:a b%c" << QStringList() << "a b%c.csv" << false << false << "";
    QTest::newRow("a plain path") << "older" << QStringList{"older.csv"} << "older.csv" << true
                                  << false << "";
    QTest::newRow("nothing chosen") << "" << QStringList() << "" << false << false << "";
    QTest::newRow("a folder has the name with .csv")
        << "results" << QStringList{"results.csv/"} << "results.csv" << false << true << "";
    // A separator at the end names a folder, so nothing is appended and the path is handed back as
    // it is, marked as a folder.
    QTest::newRow("a folder named with a separator at the end")
        << "sub/" << QStringList{"sub/"} << "sub/" << false << true << "";
    QTest::newRow("the folder itself") << "." << QStringList() << "." << false << true << "";
    QTest::newRow("a folder with the name without .csv: the file goes beside it")
        << "results" << QStringList{"results/"} << "results.csv" << false << false << "";
    // The operator's links are followed: asked about as the file they lead to, or made there.
    QTest::newRow("the operator's link to a file")
        << "race" << QStringList{"real.csv", "race.csv -> real.csv"} << "race.csv" << true << false
        << "";
    // Nothing exists behind the link yet, so there is nothing to replace and no question to ask.
    QTest::newRow("the operator's dangling link")
        << "race" << QStringList{"race.csv -> gone.csv"} << "race.csv" << false << false << "";
    // Another user's are refused at once: nobody is asked about what they lead to.
    QTest::newRow("another user's link to a file")
        << "race" << QStringList{"real.csv", "race.csv => real.csv"} << "race.csv" << false << false
        << "race.csv";
    QTest::newRow("another user's dangling link") << "race" << QStringList{"race.csv => gone.csv"}
                                                  << "race.csv" << false << false << "race.csv";
    // The link is a folder in the middle of the path, not the file itself. The result names that
    // link, "shared", so that the operator can be told which one is refused.
    QTest::newRow("another user's link to a folder, on the way")
        << "shared/race" << QStringList{"real/", "real/race.csv", "shared => real"}
        << "shared/race.csv" << false << false << "shared";
}

// A save dialog's answer (the platform's gives a file URL) and the file the export writes.
void TestAppStates::saveTargetOfAChosenFile()
{
    QFETCH(QString, chosen);
    QFETCH(QStringList, existing);
    QFETCH(QString, written);
    QFETCH(QString, foreignLink);
    QTemporaryDir temporary;
    // The temporary folder may itself be reached through a link. Its resolved path leaves only the
    // links that the row makes.
    const QDir dir(QFileInfo(temporary.path()).canonicalFilePath());
    // Entries are made in the order listed, so a folder has to stand before what it contains, as
    // "real/" does before "real/race.csv".
    for (const QString& name : existing) {
        // Splits "race.csv -> real.csv" into the link's name and its target. The arrow's first
        // character then tells whose link it is. Names without an arrow give a single part and are
        // handled below.
        const QStringList link = name.split(QRegularExpression(QStringLiteral(" [-=]> ")));
        if (link.size() == 2 && name.contains(u"=>")) {
            if (!testsupport::anotherUsersLink(link[1], dir.filePath(link[0])))
                QSKIP("a link of another user can be made by root only");
        } else if (link.size() == 2) {
            // The target is given as a relative name, which the system resolves from the folder
            // where the link lies.
            QVERIFY(QFile::link(link[1], dir.filePath(link[0])));
        } else if (name.endsWith(u'/')) {
            QVERIFY(dir.mkdir(name.chopped(1)));
        } else {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    QString answer;
    // Four characters of "url:" are cut off and the rest is turned into a file URL, as a platform
    // dialog would give it. An empty choice leaves the answer empty.
    if (chosen.startsWith(QLatin1String("url:")))
        answer = QUrl::fromLocalFile(dir.filePath(chosen.mid(4))).toString();
    else if (!chosen.isEmpty())
        answer = dir.filePath(chosen);

    const app::SaveTarget target = app::SaveTarget::of(answer, answer);

    // An empty expectation is compared with an empty path, since dir.filePath("") would name the
    // folder itself.
    QCOMPARE(target.path, written.isEmpty() ? QString() : dir.filePath(written));
    QTEST(target.askFirst, "asks");
    QTEST(target.folder, "folder");
    QCOMPARE(target.foreignLink, foreignLink.isEmpty() ? QString() : dir.filePath(foreignLink));
}

// A save dialog's answer that names no file on this computer is no file to write.
void TestAppStates::saveTargetIsALocalFile_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written"); // empty: nothing is written

    QTest::newRow("the web") << "http://example.test/x.csv" << "";
    QTest::newRow("a share") << "smb://host/share/x.csv" << "";
    // The file scheme alone is not enough: a host in the URL means that the file lies on another
    // computer.
    QTest::newRow("a file on another host") << "file://host/share/x.csv" << "";
    QTest::newRow("another scheme") << "ftp:x.csv" << "";
    // Schemes are not case-sensitive, so this is a local file like any other and gets ".csv"
    // added. The next row has the ending already and stays unchanged.
    QTest::newRow("a file URL in capitals") << "FILE:///tmp/x" << "/tmp/x.csv";
    QTest::newRow("a local file URL") << "file:///tmp/y.csv" << "/tmp/y.csv";
}

void TestAppStates::saveTargetIsALocalFile()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    // Only the path is compared, because the other members depend on what the machine has in /tmp.
    QCOMPARE(app::SaveTarget::of(chosen, QString()).path, written);
}

void TestAppStates::saveDialogAsksAboutTheFileWritten_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("existing"); // files in the folder before
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("asks");

    QTest::newRow("older over older.csv") << "older" << QStringList{"older.csv"} << "older.csv"
                                          << true;
    QTest::newRow("r.CSV over r.CSV.csv") << "r.CSV" << QStringList{"r.CSV.csv"} << "r.CSV.csv"
                                          << true;
    // Here the question is asked even though the name is typed in full. A platform dialog would
    // have asked about it by then, but this dialog has to do so itself.
    QTest::newRow("older.csv over older.csv")
        << "older.csv" << QStringList{"older.csv"} << "older.csv" << true;
    // The existing "r.CSV" is not the file that will be written, and "r.CSV.csv" is not there, so
    // the first "Save" is enough.
    QTest::newRow("r.CSV beside r.CSV: nothing replaced")
        << "r.CSV" << QStringList{"r.CSV"} << "r.CSV.csv" << false;
    QTest::newRow("results beside results.txt")
        << "results" << QStringList{"results", "results.txt"} << "results.csv" << false;
}

// The program's own save dialog (where the platform has none) asks about the file the export
// will write, not about the name as typed, and hands on that file; an edit takes the question
// back.
void TestAppStates::saveDialogAsksAboutTheFileWritten()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, existing);
    QFETCH(QString, written);
    QFETCH(bool, asks);
    QTemporaryDir dir;
    for (const QString& name : existing) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    app::SavePathDialogState state;
    QSignalSpy chosen(&state, &app::SavePathDialogState::chosen);
    // Opening prepares the dialog for a new use: empty text, "Save" disabled and no question
    // pending.
    state.opened();
    QVERIFY(!state.saveEnabled());
    QVERIFY(!state.replacing());

    state.edit(dir.filePath(typed));
    QVERIFY(state.saveEnabled());
    state.save();
    // The first "Save" only asks. The edit withdraws the question, the next "Save" asks again, and
    // the one after that hands the file on: three presses, one chosen().
    if (asks) {
        QCOMPARE(chosen.size(), 0);
        QVERIFY(state.replacing());
        QCOMPARE(state.hint(),
                 QStringLiteral("The file exists already: \"Save\" again replaces it."));
        // The same text is set again on purpose: any edit withdraws the question, whether or not
        // the name differs.
        state.edit(dir.filePath(typed)); // the operator changes the name: asked anew
        QVERIFY(!state.replacing());
        state.save();
        QCOMPARE(chosen.size(), 0);
        state.save(); // "Save" again
    }
    QCOMPARE(chosen.size(), 1);
    // What is handed on carries the ending already, so the receiver writes exactly the file the
    // question was about.
    QCOMPARE(chosen.first().first().toString(), dir.filePath(written));
    for (const QString& name : existing) // nothing written by the dialog itself
        QCOMPARE(QFileInfo(dir.filePath(name)).size(), 0);

    // Opened on a file the question was asked about already: "Save" replaces it at once.
    state.preset(dir.filePath(written));
    // preset() has to come before opened(), which takes the text over for this one opening.
    state.opened();
    QCOMPARE(state.text(), dir.filePath(written));
    // True even in the rows where no such file exists: the preset counts as an answered question
    // and the disk does not decide it.
    QCOMPARE(state.replacing(), true);
    state.save();
    QCOMPARE(chosen.size(), 2);
    QCOMPARE(chosen.last().first().toString(), dir.filePath(written));
    // The next opening starts empty again.
    state.opened();
    QCOMPARE(state.text(), QString());
    QVERIFY(!state.replacing());
}

void TestAppStates::saveDialogTakesNoFolder_data()
{
    QTest::addColumn<QString>("typed"); // in a folder holding the folder "races"
    QTest::addColumn<QString>("folder"); // empty: a file is chosen

    QTest::newRow("the folder itself") << "." << ".";
    QTest::newRow("a folder in it") << "races" << "races";
    QTest::newRow("a folder, with a separator") << "races/" << "races";
    // No folder of that name exists, but the separator at the end says that one is meant, so a
    // file "later.csv" would not be what was typed.
    QTest::newRow("a new folder's name") << "later/" << "later";
    QTest::newRow("a file in a folder") << "races/final" << "";
}

// A name that is a folder's writes nothing beside it: the hint asks for a file name, and an
// edit takes that back.
void TestAppStates::saveDialogTakesNoFolder()
{
    QFETCH(QString, typed);
    QFETCH(QString, folder);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("races")));
    app::SavePathDialogState state;
    QSignalSpy chosen(&state, &app::SavePathDialogState::chosen);
    state.opened();
    state.edit(dir.filePath(typed));
    state.save();
    // The counterpart to the folder rows: a name inside an existing folder goes through at once
    // and gets its ending.
    if (folder.isEmpty()) {
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().first().toString(), dir.filePath(typed) + QStringLiteral(".csv"));
        QVERIFY(!state.folderNamed());
        return;
    }
    // For "." the message shows the folder's own path; filePath(".") would leave a "/." at the
    // end.
    const QString named = typed == u'.' ? dir.path() : dir.filePath(folder);
    QCOMPARE(chosen.size(), 0);
    QVERIFY(state.folderNamed());
    QCOMPARE(state.hint(), QStringLiteral("\"%1\" is a folder: add a file name to it")
                               .arg(QDir::toNativeSeparators(named)));
    // Adds a file name below the folder, which is just what the hint asked for. The flag and the
    // text of the hint must both go.
    state.edit(dir.filePath(folder + QStringLiteral("/results")));
    QVERIFY(!state.folderNamed());
    QVERIFY(!state.hint().contains(QStringLiteral("folder:")));
}

void TestAppStates::signIn_data()
{
    QTest::addColumn<QString>("signInError"); // empty: accepted
    QTest::addColumn<QString>("fetchError");  // empty: the user comes back
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("failure"); // empty: signed in

    // The brackets make the outer spaces visible: email and password reach the cloud exactly as
    // typed, with nothing trimmed.
    const QString signIn = QStringLiteral("signIn [ op@example.com] [ pass word ]");
    QTest::newRow("accepted") << ""
                              << "" << QStringList{signIn, "fetchUser"} << "";
    // A refused sign-in ends there; the user is not looked up.
    QTest::newRow("refused") << "AuthException: INVALID_PASSWORD"
                             << "" << QStringList{signIn} << "AuthException: INVALID_PASSWORD";
    // An accepted sign-in without the user's record still counts as failed as a whole, with the
    // lookup's error as the reason.
    QTest::newRow("lookup fails") << ""
                                  << "Network unreachable" << QStringList{signIn, "fetchUser"}
                                  << "Network unreachable";
}

void TestAppStates::signIn()
{
    QFETCH(QString, signInError);
    QFETCH(QString, fetchError);
    QFETCH(QString, failure);
    // Both queues are filled before the sign-in starts. In the "refused" row the answer for the
    // lookup stays unused.
    if (signInError.isEmpty())
        m_auth->signInAnswers.push_back(std::nullopt);
    else
        m_auth->signInAnswers.push_back(cloud::CloudError{signInError});
    if (fetchError.isEmpty())
        m_auth->fetchAnswers.push_back(operatorUser);
    else
        m_auth->fetchAnswers.push_back(cloud::CloudError{fetchError});
    app::LoginViewState state;
    QSignalSpy signedIn(&state, &app::LoginViewState::signedIn);
    QSignalSpy failed(&state, &app::LoginViewState::signInFailed);

    state.setEmail(QStringLiteral(" op@example.com"));
    state.setPassword(QStringLiteral(" pass word "));
    state.signIn();
    // Set inside signIn(), so the second call below already finds the sign-in running and adds
    // nothing to the recorded calls.
    QVERIFY(state.signingIn());
    state.signIn(); // the progress dialog keeps a second press out
    QTRY_VERIFY(!state.signingIn());
    QTest::qWait(0);

    QTEST(m_auth->calls, "calls");
    QCOMPARE(signedIn.size(), failure.isEmpty() ? 1 : 0);
    QCOMPARE(failed.size(), failure.isEmpty() ? 0 : 1);
    if (!failure.isEmpty())
        QCOMPARE(failed.first().first().toString(), failure);
    // The user is stored only when both steps succeeded. After a failed lookup there must be none,
    // although the cloud had accepted the password.
    QCOMPARE(m_state->currentUser(),
             failure.isEmpty() ? std::optional(operatorUser) : std::nullopt);
    // Whatever happened, the texts stay as typed.
    QCOMPARE(state.email(), QStringLiteral(" op@example.com"));
    QCOMPARE(state.password(), QStringLiteral(" pass word "));
}

namespace
{

// Start-up against the scripted cloud: the Program makes its own AppState, so the test's goes.
struct ScriptedProgram {
    // These three are borrowed. The program owns the objects, the factory functions below fill the
    // pointers in, and they are good only while the program lives.
    ScriptedAuth* auth = nullptr;
    ScriptedDatabase* database = nullptr;
    cloud::TokenStore* store = nullptr;
    std::unique_ptr<app::Program> program;

    // "script" prepares the auth client before the program gets hold of it, so answers needed
    // right at start-up are already queued. "openStore" is for tests in which opening the token
    // store goes wrong. The functions capture this object's address, so it must stay where it was
    // built.
    explicit ScriptedProgram(std::function<void(ScriptedAuth&)> script,
                             std::function<std::unique_ptr<cloud::TokenStore>()> openStore = {})
    {
        app::CloudFactory factory;
        factory.openTokenStore = [openStore](const QString&) {
            return openStore ? openStore() : std::make_unique<cloud::MemoryTokenStore>();
        };
        factory.createAuth = [this, script](cloud::TokenStore& tokenStore) {
            // Notes which store the program really passes on. That need not be the one the
            // function above returned.
            store = &tokenStore;
            auto a = std::make_unique<ScriptedAuth>();
            auth = a.get();
            script(*a);
            return a;
        };
        factory.createDatabase = [this](cloud::AuthClient&) {
            auto d = std::make_unique<ScriptedDatabase>();
            database = d.get();
            return d;
        };
        program = std::make_unique<app::Program>(QStringLiteral("/nonexistent/data"), factory);
    }

    // Finds the screen stack by its object name and gives the name of the item on top, or an empty
    // string if there is none. The window must exist, so call it only once the window has been
    // shown.
    QString firstScreen() const
    {
        auto* stack = program->window()->findChild<QQuickItem*>(QStringLiteral("screenStack"));
        auto* current = stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
        return current ? current->objectName() : QString();
    }
};

} // namespace

void TestAppStates::startUpWithoutToken()
{
    m_state.reset(); // the program brings its own
    ScriptedProgram p([](ScriptedAuth& auth) { auth.signedIn = false; });
    QSignalSpy shown(p.program.get(), &app::Program::windowShown);

    p.program->start();

    // Counted without a wait: with nobody signed in, the window has to be shown within start()
    // itself.
    QCOMPARE(shown.size(), 1); // nothing to wait for
    // Not even a lookup of the user is sent when there is no sign-in to look up.
    QCOMPARE(p.auth->calls, QStringList());
    QCOMPARE(p.firstScreen(), QStringLiteral("loginView"));
    QVERIFY(!p.program->appState()->hasUser());

    QQuickWindow* window = p.program->window();
    QVERIFY(window->isVisible());
    QCOMPARE(window->title(), QStringLiteral("Mivo Server Interface V1.3.0"));
    QCOMPARE(window->size(), QSize(400, 530));
    // Minimum and maximum equal to the size make the window fixed, which goes with the missing
    // maximise button checked below.
    QCOMPARE(window->minimumSize(), QSize(400, 530));
    QCOMPARE(window->maximumSize(), QSize(400, 530));
    QVERIFY(window->flags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!window->flags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(window->flags().testFlag(Qt::WindowCloseButtonHint));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Mivo app"));
}

void TestAppStates::startUpRegistersRobotoMono()
{
    m_state.reset();
    // Programs started by earlier tests may have registered the font in this process. Without this
    // the check before start-up would find it already there.
    QFontDatabase::removeAllApplicationFonts();
    // Asks for the font the way the screens do, by the name without a space, and returns what the
    // QML text item ended up with.
    const auto qmlFont = [](QQmlEngine& engine) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nText { font.family: \"RobotoMono\" }", QUrl());
        std::unique_ptr<QObject> text(component.create());
        return text ? text->property("font").value<QFont>() : QFont();
    };
    {
        // Shows that the name does not lead to the font before start-up, so the match afterwards
        // can be put down to the program.
        QQmlEngine engine;
        QVERIFY(QFontInfo(qmlFont(engine)).family() != QStringLiteral("Roboto Mono"));
    }

    ScriptedProgram p([](ScriptedAuth& auth) { auth.signedIn = false; });
    p.program->start();

    const QFont font = qmlFont(*p.program->engine());
    const QFontInfo info(font);
    QCOMPARE(info.family(), QStringLiteral("Roboto Mono"));
    QVERIFY(info.fixedPitch());
    // The very file the program carries, not a font of the same name from the system.
    QFile file(QStringLiteral(":/mivo/fonts/RobotoMono-Regular.ttf"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The size is needed to build the object but has no influence on the font's tables, which are
    // all that is compared.
    const QRawFont shipped(file.readAll(), 12);
    QVERIFY(shipped.isValid());
    // The "head" table holds the font's revision and a checksum, so two different builds of the
    // same family would not match here.
    QCOMPARE(QRawFont::fromFont(font).fontTable("head"), shipped.fontTable("head"));
}

void TestAppStates::startUpWithToken_data()
{
    QTest::addColumn<bool>("lookupFails");
    QTest::addColumn<QString>("screen");

    QTest::newRow("lookup succeeds") << false << "sessionView";
    QTest::newRow("lookup fails") << true << "loginView";
}

// Unlike a start without a token, this one needs an answer from the cloud before it knows which
// screen comes first. A failed lookup leads to the login screen and does not keep the window from
// opening.
void TestAppStates::startUpWithToken()
{
    QFETCH(bool, lookupFails);
    m_state.reset();
    ScriptedProgram p([lookupFails](ScriptedAuth& auth) {
        auth.signedIn = true;
        if (lookupFails)
            auth.fetchAnswers.push_back(error("Connection refused"));
        else
            auth.fetchAnswers.push_back(operatorUser);
    });
    QSignalSpy shown(p.program.get(), &app::Program::windowShown);
    // The message has to be announced before it is printed. The row also fails if it does not
    // come, so this checks the output as well.
    if (lookupFails)
        QTest::ignoreMessage(QtDebugMsg, "error: Connection refused");

    p.program->start();
    // The request is sent within start(), while its answer needs the event loop. That gap is where
    // the missing window can be observed.
    QCOMPARE(p.auth->calls, QStringList{"fetchUser"});
    QVERIFY(!p.program->window()); // the window waits for the lookup
    QVERIFY(shown.wait());

    QTEST(p.firstScreen(), "screen");
    QCOMPARE(p.program->appState()->currentUser(),
             lookupFails ? std::nullopt : std::optional(operatorUser));
}

// Follows the handler through a successful sign-in, one whose lookup fails, and a sign-out, all on
// one running program.
void TestAppStates::signInStateHandler()
{
    m_state.reset();
    // One answer for each of the two signals with "true", used in that order. Start-up must not
    // take one of them, which the count of two lookups below confirms.
    ScriptedProgram p([](ScriptedAuth& auth) {
        auth.fetchAnswers.push_back(operatorUser);
        auth.fetchAnswers.push_back(error("Connection refused"));
    });
    p.program->start();
    app::AppState* state = p.program->appState();

    emit p.auth->signInStateChanged(true);
    QTRY_COMPARE(state->currentUser(), std::optional(operatorUser));

    // A failed lookup is printed and changes nothing.
    QTest::ignoreMessage(QtDebugMsg, "error: Connection refused");
    emit p.auth->signInStateChanged(true);
    const QStringList twoLookups{"fetchUser", "fetchUser"};
    // The recorded call only shows that the second lookup was sent. The extra turn after it lets
    // the error arrive before the user is compared.
    QTRY_COMPARE(p.auth->calls, twoLookups);
    QTest::qWait(0);
    QCOMPARE(state->currentUser(), std::optional(operatorUser));

    emit p.auth->signInStateChanged(false);
    // No wait here: signing out clears the user directly, and the unchanged call list shows that
    // it needs no lookup.
    QVERIFY(!state->hasUser());
    QCOMPARE(p.auth->calls, twoLookups);
}

// A store can fail in two ways, by a null result or by an exception. Both must end in the same
// fallback.
void TestAppStates::tokenStoreFailureFallsBackToMemory_data()
{
    QTest::addColumn<bool>("throws");
    QTest::newRow("no store") << false;
    QTest::newRow("opening throws") << true;
}

void TestAppStates::tokenStoreFailureFallsBackToMemory()
{
    QFETCH(bool, throws);
    m_state.reset();
    ScriptedProgram p([](ScriptedAuth&) {},
                      [throws]() -> std::unique_ptr<cloud::TokenStore> {
                          // The exception has to be caught inside the program; if it got out, the
                          // test would not reach the checks below.
                          if (throws)
                              throw std::runtime_error("locked");
                          return nullptr;
                      });
    p.program->start();

    // The cast gives null for a store of another kind and for no store at all, so it proves that
    // the auth client was given a memory store.
    QVERIFY(dynamic_cast<cloud::MemoryTokenStore*>(p.store));
    // The program and its auth client must share one store, or a token written by one would be
    // unknown to the other.
    QCOMPARE(p.program->tokenStore(), p.store);
    QCOMPARE(p.firstScreen(), QStringLiteral("loginView"));
}

// Supplies main(). The include after it is needed because the class with Q_OBJECT is defined in
// this source file, so its generated code has to be compiled along with it.
QTEST_MAIN(TestAppStates)
#include "tst_appstates.moc"
