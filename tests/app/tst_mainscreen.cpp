// The main screen through the real QML, offscreen, against the local cloud: what the operator
// sees and presses, what a TCP client of the relay receives, and what lands in a saved file.

#include "programrun.h"
#include "viewdriver.h"

#include <expectedline.h>
#include <filesizelimit.h>
#include <folderfault.h>
#include <forwardingsubscription.h>
#include <localcloud.h>
#include <loopbackproxy.h>
#include <quiet.h>
#include <rawpeer.h>
#include <relayclient.h>
#include <relaytestsettings.h>
#include <testfiles.h>
#include <teststep.h>

#include <appstate.h>
#include <journal.h>
#include <mainscreenstate.h>
#include <outputlines.h>
#include <program.h>
#include <savepathdialogstate.h>

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <functional>
#include <optional>

Q_IMPORT_QML_PLUGIN(MivoPlugin)

using namespace mivo;
using apptest::ViewDriver;
using testsupport::contentOf;
using testsupport::LocalCloud;
using testsupport::LoopbackProxy;
using testsupport::quietMs;
using testsupport::writeFile;

namespace
{

const QString operatorEmail = QStringLiteral("relay-op@example.com");
const QString operatorPassword = QStringLiteral("relay-pass-1");
constexpr int waitMs = 90000;
const QString liveMark = QStringLiteral("\u25CF live");

/// The real cloud client with two handles for the tests: a hook that runs once, just before the
/// next listing's answer is passed to its caller, and the number of live subscriptions open.
class HookedDatabase final : public cloud::Database
{
public:
    explicit HookedDatabase(std::unique_ptr<cloud::Database> inner) : m_inner(std::move(inner)) {}

    std::function<void()> beforeListAnswer;
    int openSubscriptions = 0;

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override
    {
        m_inner->list(collectionPath, pageSize, context,
                      [this, done](cloud::Result<cloud::DocumentList> page) {
                          if (auto hook = std::exchange(beforeListAnswer, nullptr))
                              hook();
                          done(std::move(page));
                      });
    }
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        m_inner->deleteDocument(documentName, context, std::move(done));
    }
    std::unique_ptr<cloud::Subscription> follow(const QString& collectionPath,
                                                cloud::FollowHandlers handlers) override
    {
        return std::make_unique<Counted>(m_inner->follow(collectionPath, std::move(handlers)),
                                         openSubscriptions);
    }

private:
    struct Counted final : testsupport::ForwardingSubscription {
        Counted(std::unique_ptr<cloud::Subscription> wrapped, int& count) : count(count)
        {
            inner = std::move(wrapped);
            ++count;
        }
        ~Counted() override { --count; }
        int& count;
    };

    std::unique_ptr<cloud::Database> m_inner;
};

using Client = testsupport::RelayClient;

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

struct Record {
    qint64 bib;
    qint64 time;
    qint64 msgCmd = 0;

    QJsonObject fields() const { return LocalCloud::timeRecord(bib, bib, 1, time, msgCmd); }
    QByteArray protocol() const { return testsupport::expectedLine(bib, bib, 1, time); }
    QByteArray csv() const { return testsupport::expectedLine(bib, bib, 1, time, ','); }
    /// As the output box shows it: without the line's own ending.
    QString shown() const { return QString::fromLatin1(protocol().chopped(3)); }
};

Record record(qint64 bib)
{
    return {bib, 360000000 + bib * 10000}; // 10:00:00 plus bib seconds
}

const QByteArray csvHeader("TN,Bib,Sqn,Chanel,time,days\t\r\n");

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Answers the save dialog with a path, from a row of a test's table.
using Answer = std::function<void(const QString& path)>;
// How a row answers the save dialog, given the file that is there before.
using SaveAnswer = std::function<void(const QString& existing, const Answer& answer)>;
// What becomes of a session's journal between two runs of the program.
using JournalChange = std::function<void(const relay::JournalPlace&)>;

/// Works a control the way a screen reader does: through its accessible action only.
[[nodiscard]] bool accessibleAction(QQuickItem* item, const QString& action)
{
    QAccessibleInterface* accessible = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
    if (!actions || !actions->actionNames().contains(action))
        return false;
    actions->doAction(action);
    return true;
}

[[nodiscard]] bool accessiblePress(QQuickItem* item)
{
    return accessibleAction(item, QAccessibleActionInterface::pressAction());
}

} // namespace

Q_DECLARE_METATYPE(SaveAnswer)
Q_DECLARE_METATYPE(JournalChange)

class TestMainScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptySession();
    void recordsWithoutLines();
    void relayThroughTheScreen_data();
    void relayThroughTheScreen();
    void timingApplicationNotReading();
    void leavingTheScreenStopsEverything();
    void clickOutsideTheStartDialog();
    void portTakenShowsTheSnackBar();
    void feedStateIsShown();
    void outputBox();

    void saveFile_data();
    void saveFile();
    void folderInThePlaceOfTheFile();
    void failedSaveShowsTheSnackBar_data();
    void failedSaveShowsTheSnackBar();
    void recordsArrivingWhileTheDialogIsOpen();
    void saveDialogOfTheView();

    void accessibleActionsAlone();
    void continueAfterARestart_data();
    void continueAfterARestart();
    void journalNotUsed_data();
    void journalNotUsed();
    void journalCannotBeKept_data();
    void journalCannotBeKept();
    void resendFromHere();
    void sessionRewrittenElsewhere();

private:
    struct Run : apptest::ProgramRun {
        HookedDatabase* database = nullptr;
        quint16 port = 0;
    };

    // start(), enterMainScreen(), relayTwoRecordsThenEnd(), resendFromLine() and startServer()
    // answer why they could not be done; empty when they were.

    /// Starts the program as main does, signed in (or not), with the relay on a free port.
    QString start(bool signedIn = true, const QString& firestoreHost = QString());
    /// From the session screen: types the number, presses "Next", and "No" when asked to clear
    /// (or ticks "Clear Session" and answers "Yes" when `clear`).
    QString enterMainScreen(qint64 session, bool clear = false);
    relay::JournalPlace journalPlace(qint64 session) const
    {
        return {m_dataDir->path(), m_account.localId, session};
    }
    /// Writes records 1 and 2 to the session, relays them to a client after "Yes" and ends the
    /// program: the session's journal then names both.
    QString relayTwoRecordsThenEnd(qint64 session);
    /// Right-clicks the output box's line and chooses "Resend from here".
    QString resendFromLine(const QString& shown);
    QString collection(qint64 session) const;
    bool writeRecords(qint64 session, const QList<Record>& records);

    ViewDriver& view() const { return *m_run->view; }
    app::AppState* appState() const { return m_run->program->appState(); }
    QQuickItem* mainScreen() const { return view().byObjectName(QStringLiteral("mainScreen")); }
    app::MainScreenState* screenState() const;
    QQuickItem* button(const char* text) const;
    QString title() const;
    QString text(const char* objectName) const;
    QString snackBarText() const;
    /// The enabling of the five buttons, as "Change on, Start on, ...".
    QString buttons() const;
    static QString buttonsWhen(bool listening, bool saveEnabled);
    QString listeningTitle() const;
    static QString connectedTitle(const testsupport::RelayClient& client);
    /// Opens the Start dialog, checks it, and gives an answer. `had`: what the dialog must
    /// say the timing application already had ("Continue" offered), -1: no "Continue".
    QString startServer(const char* answer, int had = -1, int passed = 0);
    QObject* startDialog() const;
    /// The save dialog seam: the test answers when it likes.
    void answerSaveDialogsInTheTest();
    void answerSaveDialog(std::optional<QString> path);

    LocalCloud m_cloud;
    LocalCloud::Account m_account;
    std::unique_ptr<QTemporaryDir> m_dataDir; ///< the program's private folder, one per test
    std::unique_ptr<Run> m_run;
    int m_saveDialogs = 0;
    std::function<void(std::optional<QString>)> m_pendingSaveAnswer;
};

void TestMainScreen::initTestCase()
{
    app::Program::prepareApplication();
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_account = m_cloud.createAccount(operatorEmail, operatorPassword);
    QVERIFY(!m_account.localId.isEmpty());
}

void TestMainScreen::init()
{
    // A script error in the views (a name that is gone, a call on a destroyed object) fails
    // the test that ran into it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^qrc:/qt/qml/Mivo/")));
    m_dataDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dataDir->isValid());
}

void TestMainScreen::cleanup()
{
    m_pendingSaveAnswer = nullptr;
    m_saveDialogs = 0;
    m_run.reset();
    m_dataDir.reset();
}

QString TestMainScreen::start(bool signedIn, const QString& firestoreHost)
{
    std::optional<cloud::AuthToken> token;
    if (signedIn)
        token = cloud::AuthToken{m_account.localId, m_account.idToken, m_account.refreshToken,
                                 QDateTime::currentDateTime().addSecs(3600)};
    m_run = std::make_unique<Run>();
    Run* run = m_run.get();
    app::CloudFactory factory = apptest::localCloud(token);
    factory.createDatabase = [run, firestoreHost](cloud::AuthClient& auth) {
        auto firestore = apptest::localFirestore(auth, firestoreHost);
        firestore->setBackoff({std::chrono::milliseconds(100), 1.5, std::chrono::seconds(1), 0});
        firestore->setStallTimeout(std::chrono::seconds(5));
        auto database = std::make_unique<HookedDatabase>(std::move(firestore));
        run->database = database.get();
        return database;
    };
    if (const QString failure = run->start(m_dataDir->path(), std::move(factory));
        !failure.isEmpty())
        return failure;
    run->port = freePort();
    if (run->port == 0)
        return QStringLiteral("no free port");
    app::RelaySettings& settings = run->program->appState()->relaySettings();
    settings = testsupport::relaySettings();
    settings.port = run->port;
    return {};
}

QString TestMainScreen::enterMainScreen(qint64 session, bool clear)
{
    return apptest::enterSession(view(), session, clear, waitMs);
}

QString TestMainScreen::collection(qint64 session) const
{
    return QStringLiteral("timing_sessions/%1/session_data_%2").arg(m_account.localId).arg(session);
}

bool TestMainScreen::writeRecords(qint64 session, const QList<Record>& records)
{
    for (const Record& r : records)
        if (!m_cloud.writeDocument(collection(session), QStringLiteral("bib%1").arg(r.bib),
                                   r.fields()))
            return false;
    return true;
}

app::MainScreenState* TestMainScreen::screenState() const
{
    QQuickItem* screen = mainScreen();
    return screen ? screen->findChild<app::MainScreenState*>() : nullptr;
}

QQuickItem* TestMainScreen::button(const char* text) const
{
    return view().named(QString::fromLatin1(text), "QQuickAbstractButton");
}

QString TestMainScreen::title() const
{
    return text("appBarTitle");
}

QString TestMainScreen::text(const char* objectName) const
{
    QQuickItem* item = view().byObjectName(QString::fromLatin1(objectName));
    if (!item)
        return QStringLiteral("<no %1>").arg(objectName);
    // The output box is a list of lines: its text is what it shows, newest first.
    if (auto* lines =
            qobject_cast<mivo::app::OutputLines*>(item->property("model").value<QObject*>()))
        return lines->shownText();
    return item->property("text").toString();
}

QString TestMainScreen::snackBarText() const
{
    QQuickItem* bar = view().byObjectName(QStringLiteral("snackBar"));
    return bar ? bar->property("text").toString() : QString();
}

QString TestMainScreen::buttons() const
{
    QStringList states;
    for (const char* name : {"Change", "Start", "Stop", "Save to File", "Sign Out"}) {
        QQuickItem* b = button(name);
        states << QStringLiteral("%1 %2").arg(QLatin1String(name), !b               ? "missing"
                                                                   : b->isEnabled() ? "on"
                                                                                    : "off");
    }
    return states.join(QStringLiteral(", "));
}

QString TestMainScreen::buttonsWhen(bool listening, bool saveEnabled)
{
    const char* off = listening ? "on" : "off";
    const char* on = listening ? "off" : "on";
    return QStringLiteral("Change %1, Start %1, Stop %2, Save to File %3, Sign Out %1")
        .arg(QLatin1String(on), QLatin1String(off), saveEnabled ? "on" : "off");
}

QString TestMainScreen::listeningTitle() const
{
    return QStringLiteral("Listen on 127.0.0.1 : %1").arg(m_run->port);
}

QObject* TestMainScreen::startDialog() const
{
    QQuickItem* screen = mainScreen();
    QObject* dialog = screen ? screen->findChild<QObject*>(QStringLiteral("startDialog")) : nullptr;
    return dialog && dialog->property("visible").toBool() ? dialog : nullptr;
}

QString TestMainScreen::connectedTitle(const testsupport::RelayClient& client)
{
    return client.peerText() + QStringLiteral(" is connected");
}

QString TestMainScreen::startServer(const char* answer, int had, int passed)
{
    if (!view().click(button("Start")))
        return QStringLiteral("no \"Start\"");
    if (!QTest::qWaitFor([&] { return startDialog(); }))
        return QStringLiteral("no Start dialog");
    QObject* dialog = startDialog();
    QQuickItem* yes = button("Yes");
    QQuickItem* onlyNew = button("No Only New");
    // The title, and the two answers in this order.
    if (const QString title = dialog->property("title").toString();
        title != QLatin1String("Resend old Times data ?"))
        return QStringLiteral("the Start dialog's title is \"%1\"").arg(title);
    if (!yes || !onlyNew || yes->mapToScene({}).x() >= onlyNew->mapToScene({}).x())
        return QStringLiteral("not \"Yes\", then \"No Only New\"");
    // "Continue" after them, with what the timing application already had, only from a journal.
    QQuickItem* continueButton = button("Continue");
    const QString continueText = text("continueText");
    if (had < 0 && continueButton)
        return QStringLiteral("\"Continue\" offered: %1").arg(continueText);
    if (had >= 0 &&
        (!continueButton || continueButton->mapToScene({}).x() <= onlyNew->mapToScene({}).x() ||
         !continueText.contains(QStringLiteral(" already had %1 times").arg(had)) ||
         continueText.contains(QStringLiteral("passed over")) != (passed > 0) ||
         (passed > 0 && !continueText.contains(QStringLiteral("(and %1 more").arg(passed)))))
        return QStringLiteral("no \"Continue\" after the others for %1 had, %2 passed: %3")
            .arg(had)
            .arg(passed)
            .arg(continueText);
    if (!view().click(button(answer)))
        return QStringLiteral("no \"%1\"").arg(QLatin1String(answer));
    if (!QTest::qWaitFor([&] { return !startDialog(); }))
        return QStringLiteral("the Start dialog stays");
    return {};
}

QString TestMainScreen::relayTwoRecordsThenEnd(qint64 session)
{
    if (!writeRecords(session, {record(1), record(2)}))
        return QStringLiteral("the records were not written");
    if (const QString failure = start(); !failure.isEmpty())
        return failure;
    if (const QString failure = enterMainScreen(session); !failure.isEmpty())
        return failure;
    if (!QTest::qWaitFor([&] { return view().named(QStringLiteral("Times in Session: 2")); },
                         waitMs))
        return QStringLiteral("the session's two records did not come");
    if (const QString failure = startServer("Yes"); !failure.isEmpty())
        return failure;
    if (!QTest::qWaitFor([&] { return title() == listeningTitle(); }))
        return QStringLiteral("not listening but \"%1\"").arg(title());
    {
        Client client(m_run->port);
        if (!client.connected())
            return QStringLiteral("the client did not connect");
        if (!QTest::qWaitFor([&] {
                return client.received == record(1).protocol() + record(2).protocol() &&
                       view().named(QStringLiteral("Sent to Socket: 2"));
            }))
            return QStringLiteral("the client did not have both records");
    }
    m_run.reset();
    return {};
}

QString TestMainScreen::resendFromLine(const QString& shown)
{
    QQuickItem* line = view().named(shown);
    if (!line)
        return QStringLiteral("no line \"%1\" in the box").arg(shown);
    const QPoint at = line->mapToScene(QPointF(20, line->height() / 2)).toPoint();
    QTest::mouseClick(view().window(), Qt::RightButton, {}, at);
    QQuickItem* item = nullptr;
    if (!QTest::qWaitFor([&] { return (item = button("Resend from here")) != nullptr; }))
        return QStringLiteral("no menu with \"Resend from here\"");
    if (!item->isEnabled())
        return QStringLiteral("\"Resend from here\" is disabled");
    if (!view().click(item))
        return QStringLiteral("\"Resend from here\" cannot be clicked");
    return {};
}

void TestMainScreen::answerSaveDialogsInTheTest()
{
    appState()->setSavePathChooser([this](std::function<void(std::optional<QString>)> chosen) {
        ++m_saveDialogs;
        m_pendingSaveAnswer = std::move(chosen);
    });
}

void TestMainScreen::answerSaveDialog(std::optional<QString> path)
{
    QVERIFY(m_pendingSaveAnswer);
    std::exchange(m_pendingSaveAnswer, nullptr)(std::move(path));
}

// ---------------------------------------------------------------------------------------------

void TestMainScreen::emptySession()
{
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(301));

    QCOMPARE(title(), QStringLiteral("Server : OFF"));
    QCOMPARE(view()
                 .byObjectName(QStringLiteral("appBarTitle"))
                 ->property("font")
                 .value<QFont>()
                 .pixelSize(),
             18);
    QVERIFY(view().named(QStringLiteral("Timing Session 301")));
    QVERIFY(view().named(QStringLiteral("Local Server")));
    QVERIFY(view().named(QStringLiteral("Times in Session: 0")));
    QVERIFY(view().named(QStringLiteral("Sent to Socket: 0")));
    QVERIFY(view().named(QStringLiteral("User :  ") + operatorEmail));
    QCOMPARE(text("serverOutput"), QString());
    QCOMPARE(buttons(), buttonsWhen(false, false));
    // Once the feed has caught up there is only a quiet mark.
    QTRY_COMPARE_WITH_TIMEOUT(text("feedStatus"), liveMark, waitMs);
    QCOMPARE(buttons(), buttonsWhen(false, false));

    // The fixed sizes, and every row inside the window, one under the other.
    QQuickItem* counters = view().byObjectName(QStringLiteral("timesInSession"))->parentItem();
    QCOMPARE(QSizeF(counters->width(), counters->height()), QSizeF(300, 30));
    QQuickItem* box = view().byObjectName(QStringLiteral("serverOutputView"));
    QCOMPARE(QSizeF(box->width(), box->height()), QSizeF(310, 180));
    QQuickItem* save = button("Save to File");
    QCOMPARE(QSizeF(save->width(), save->height()), QSizeF(80, 30));
    QCOMPARE(save->mapRectToScene(save->boundingRect()).right(), 400.0 - 40.0);
    const QList<QQuickItem*> rows{view().named(QStringLiteral("Timing Session 301")),
                                  view().named(QStringLiteral("Local Server")),
                                  button("Start"),
                                  counters,
                                  box,
                                  save,
                                  button("Sign Out")};
    QQuickItem* appBarTitle = view().byObjectName(QStringLiteral("appBarTitle"));
    qreal bottom = appBarTitle->mapRectToScene(appBarTitle->boundingRect()).bottom();
    for (QQuickItem* row : rows) {
        QVERIFY(row);
        const QRectF r = row->mapRectToScene(row->boundingRect());
        QVERIFY2(QRectF(0, 0, 400, 530).contains(r), qPrintable(ViewDriver::accessibleName(row)));
        QVERIFY2(r.top() >= bottom, qPrintable(ViewDriver::accessibleName(row)));
        bottom = r.bottom();
    }

    // A marathon's counters stay apart and inside the window.
    QQuickItem* times = view().byObjectName(QStringLiteral("timesInSession"));
    QQuickItem* sent = view().byObjectName(QStringLiteral("sentToSocket"));
    times->setProperty("text", QStringLiteral("Times in Session: 1000000"));
    sent->setProperty("text", QStringLiteral("Sent to Socket: 1000000"));
    QTRY_VERIFY(times->mapRectToScene(times->boundingRect()).right() + 8 <=
                sent->mapRectToScene(sent->boundingRect()).left());
    QVERIFY(QRectF(0, 0, 400, 530).contains(counters->mapRectToScene(counters->boundingRect())));
}

// Records that give no line count in the session and can be saved, but the box stays empty.
void TestMainScreen::recordsWithoutLines()
{
    QVERIFY(writeRecords(302, {{1, 360000000, 1}, {2, 360010000, 1}, {3, 360020000, 7}}));
    QVERIFY_STEP(start());
    answerSaveDialogsInTheTest();
    QVERIFY_STEP(enterMainScreen(302));

    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 3")), waitMs);
    QCOMPARE(text("serverOutput"), QString());
    QVERIFY(view().named(QStringLiteral("Sent to Socket: 0")));
    QCOMPARE(buttons(), buttonsWhen(false, true));

    QTemporaryDir dir;
    QVERIFY(view().click(button("Save to File")));
    QCOMPARE(m_saveDialogs, 1);
    answerSaveDialog(dir.filePath(QStringLiteral("commands")));
    QCOMPARE(contentOf(dir.filePath(QStringLiteral("commands.csv"))), csvHeader);
}

void TestMainScreen::relayThroughTheScreen_data()
{
    QTest::addColumn<qint64>("session");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("backlog");

    QTest::newRow("Yes: the stored records first") << qint64(303) << "Yes" << true;
    QTest::newRow("No Only New: only what comes next") << qint64(304) << "No Only New" << false;
}

void TestMainScreen::relayThroughTheScreen()
{
    QFETCH(qint64, session);
    QFETCH(QString, answer);
    QFETCH(bool, backlog);
    // Written out of time order: the box and the client follow the times.
    const Record r1 = record(1), r2 = record(2), r3 = record(3), cmd{9, 360005000, 1};
    QVERIFY(writeRecords(session, {r3, r1, cmd, r2}));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 4")), waitMs);
    const QString loaded = QStringList{r3.shown(), r2.shown(), r1.shown()}.join(u'\n');
    QCOMPARE(text("serverOutput"), loaded);
    // The lines as they were made, byte for byte, newest first.
    const relay::SessionTimes& times = screenState()->relay().times();
    QByteArray lines;
    for (qsizetype i = times.lineCount(); i-- > 0;)
        lines += times.lineAt(i);
    QCOMPARE(lines, r3.protocol() + r2.protocol() + r1.protocol());

    QVERIFY_STEP(startServer(answer.toLatin1()));
    QTRY_COMPARE(title(), listeningTitle());
    QCOMPARE(buttons(), buttonsWhen(true, true));
    QVERIFY(appState()->serverListening());

    Client client(m_run->port);
    QVERIFY(client.connected());
    QTRY_COMPARE(title(), connectedTitle(client));
    const QByteArray sent = backlog ? r1.protocol() + r2.protocol() + r3.protocol() : "";
    QTRY_COMPARE(client.received, sent);
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 4"))); // once the client read them
    QCOMPARE(buttons(), buttonsWhen(true, true));

    // A live record: to the client, on top of the box, counted.
    const Record r4 = record(4);
    QVERIFY(writeRecords(session, {r4}));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, sent + r4.protocol(), waitMs);
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 5")));
    QVERIFY(view().named(QStringLiteral("Times in Session: 5")));
    QCOMPARE(text("serverOutput"), r4.shown() + u'\n' + loaded);

    // The client goes: listening again, the rules unchanged.
    client.socket.disconnectFromHost();
    QTRY_COMPARE(title(), listeningTitle());
    QCOMPARE(buttons(), buttonsWhen(true, true));

    // "Stop": off, everything the other way round, the count kept.
    QVERIFY(view().click(button("Stop")));
    QTRY_COMPARE(title(), QStringLiteral("Server : OFF"));
    QCOMPARE(buttons(), buttonsWhen(false, true));
    QVERIFY(!appState()->serverListening());
    QVERIFY(view().named(QStringLiteral("Sent to Socket: 5")));
    QTcpServer probe; // the port is free again
    QVERIFY(probe.listen(QHostAddress::LocalHost, m_run->port));
    probe.close();

    // What arrives while off goes to the next client, and only that.
    const Record r5 = record(5);
    QVERIFY(writeRecords(session, {r5}));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 6")), waitMs);
    QVERIFY(view().named(QStringLiteral("Sent to Socket: 5")));
    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());
    Client next(m_run->port);
    QVERIFY(next.connected());
    QTRY_COMPARE(next.received, r5.protocol());
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 6")));
    QVERIFY(view().click(button("Stop")));
    QTRY_COMPARE(next.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(title(), QStringLiteral("Server : OFF"));
}

// However the screen is left (the program ending, say), its server, client and live
// subscription go with it.
// A timing application that stops reading: nothing it never read is counted, the title says
// it is not reading once it is let go, and the application that comes next gets every line.
void TestMainScreen::timingApplicationNotReading()
{
    const qint64 session = 330;
    const Record r1 = record(1), r2 = record(2);
    QVERIFY(writeRecords(session, {r1, r2}));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 2")), waitMs);
    screenState()->relay().server().setStallTimeout(std::chrono::milliseconds(500));
    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());

    testsupport::RawPeer stuck(m_run->port);
    QTRY_COMPARE_WITH_TIMEOUT(stuck.unread(), (r1.protocol() + r2.protocol()).size(), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(title().endsWith(QStringLiteral(" is not reading")), waitMs);
    QVERIFY(view().named(QStringLiteral("Sent to Socket: 0")));
    stuck.reset(); // the timing application restarted

    Client next(m_run->port);
    QVERIFY(next.connected());
    QTRY_COMPARE(title(), connectedTitle(next));
    QTRY_COMPARE(next.received, r1.protocol() + r2.protocol());
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 2")));
}

void TestMainScreen::leavingTheScreenStopsEverything()
{
    QVERIFY(writeRecords(305, {record(1)}));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(305));
    QTRY_COMPARE_WITH_TIMEOUT(text("feedStatus"), liveMark, waitMs);
    QCOMPARE(m_run->database->openSubscriptions, 1);
    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());
    Client client(m_run->port);
    QVERIFY(client.connected());
    QTRY_COMPARE(client.received, record(1).protocol());
    QPointer<app::MainScreenState> state = screenState();

    // Past the disabled buttons: the screen's own way out.
    QVERIFY(QMetaObject::invokeMethod(mainScreen(), "changeRequested"));

    QTRY_COMPARE(view().screen(), QStringLiteral("sessionView"));
    QTRY_VERIFY(!state);
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(m_run->database->openSubscriptions, 0);
    QVERIFY(!appState()->serverListening());
    QVERIFY(button("Sign Out")->isEnabled());
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, m_run->port));
}

void TestMainScreen::clickOutsideTheStartDialog()
{
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(306));
    QVERIFY(view().click(button("Start")));
    QTRY_VERIFY(startDialog());

    view().clickAt(QPoint(5, 520));

    QTRY_VERIFY(!startDialog());
    QTest::qWait(quietMs);
    QCOMPARE(title(), QStringLiteral("Server : OFF"));
    QCOMPARE(buttons(), buttonsWhen(false, false));
    QVERIFY(!appState()->serverListening());
    QTcpServer probe; // nothing took the port
    QVERIFY(probe.listen(QHostAddress::LocalHost, m_run->port));
}

void TestMainScreen::portTakenShowsTheSnackBar()
{
    QVERIFY_STEP(start());
    auto blocker = std::make_unique<QTcpServer>();
    QVERIFY(blocker->listen(QHostAddress::LocalHost, m_run->port));
    QVERIFY_STEP(enterMainScreen(307));

    QVERIFY_STEP(startServer("Yes"));

    const QString prefix =
        QStringLiteral("Unable to start the server on port %1: ").arg(m_run->port);
    QTRY_VERIFY(snackBarText().startsWith(prefix));
    QVERIFY2(snackBarText().size() > prefix.size(), qPrintable(snackBarText()));
    QCOMPARE(title(), QStringLiteral("Server : OFF"));
    QCOMPARE(buttons(), buttonsWhen(false, false));
    QTRY_VERIFY_WITH_TIMEOUT(snackBarText().isEmpty(), 10000); // withdrawn after a while

    // Once the port is free, "Start" works.
    blocker.reset();
    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());
}

// The feed's state, in the row of "Save to File": the load retrying while the cloud cannot be
// reached, the live updates cut and coming back, and a quiet mark once all is well.
void TestMainScreen::feedStateIsShown()
{
    const qint64 session = 308;
    QVERIFY(writeRecords(session, {record(1)}));
    LoopbackProxy proxy(m_cloud.firestoreHost());
    QVERIFY(proxy.listen());
    QVERIFY_STEP(start(true, proxy.host()));
    // The check behind "Next" gets through; from then on the cloud cannot be reached.
    m_run->database->beforeListAnswer = [&proxy] {
        proxy.setRefusing(true);
        proxy.cutConnections();
    };
    QVERIFY_STEP(enterMainScreen(session));

    const QString loadRetrying = QStringLiteral("Loading failed, retrying: ");
    QTRY_VERIFY_WITH_TIMEOUT(text("feedStatus").startsWith(loadRetrying), waitMs);
    QVERIFY2(text("feedStatus").size() > loadRetrying.size(), qPrintable(text("feedStatus")));
    QQuickItem* status = view().byObjectName(QStringLiteral("feedStatus"));
    QVERIFY(QRectF(0, 0, 400, 530).contains(status->mapRectToScene(status->boundingRect())));
    QVERIFY(view().named(QStringLiteral("Times in Session: 0")));

    proxy.setRefusing(false);
    QTRY_COMPARE_WITH_TIMEOUT(text("feedStatus"), liveMark, waitMs);
    QVERIFY(view().named(QStringLiteral("Times in Session: 1")));

    proxy.setRefusing(true);
    proxy.cutConnections();
    const QString interrupted = QStringLiteral("Live times interrupted, reconnecting: ");
    QTRY_VERIFY_WITH_TIMEOUT(text("feedStatus").startsWith(interrupted), waitMs);
    QVERIFY2(text("feedStatus").size() > interrupted.size(), qPrintable(text("feedStatus")));
    QVERIFY(writeRecords(session, {record(2)})); // straight into the cloud, meanwhile

    proxy.setRefusing(false);
    QTRY_COMPARE_WITH_TIMEOUT(text("feedStatus"), liveMark, waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 2")), waitMs);
    QVERIFY(text("serverOutput").startsWith(record(2).shown()));
}

// Many lines: the newest stays on top, the box never moves by itself, a line fits its width,
// and the operator can select and copy but not change anything.
void TestMainScreen::outputBox()
{
    const qint64 session = 309;
    QList<QJsonObject> loaded;
    for (int bib = 1; bib <= 40; ++bib)
        loaded << record(bib).fields();
    QVERIFY(m_cloud.writeDocuments(collection(session), loaded));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 40")), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("feedStatus"), liveMark, waitMs);

    QQuickItem* list = view().byObjectName(QStringLiteral("serverOutput"));
    QVERIFY(list && list->inherits("QQuickListView"));
    const auto prop = [list](const char* name) { return list->property(name).toReal(); };
    auto* lines = qobject_cast<mivo::app::OutputLines*>(list->property("model").value<QObject*>());
    QVERIFY(lines);
    // The delegates: one text per line in sight.
    QQuickItem* first = nullptr;
    QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    QVERIFY(content);
    for (QQuickItem* line : content->childItems())
        if (line->inherits("QQuickText") && line->isVisible() && line->property("line").isValid() &&
            (!first || line->y() < first->y()))
            first = line;
    QVERIFY(first);
    const QFont font = first->property("font").value<QFont>();
    QCOMPARE(font.pixelSize(), 13);
    QCOMPARE(QFontInfo(font).family(), QStringLiteral("Roboto Mono"));
    QVERIFY2(first->implicitWidth() <= list->width(),
             qPrintable(QStringLiteral("a line needs %1 px, the box has %2")
                            .arg(first->implicitWidth())
                            .arg(list->width())));
    QVERIFY(prop("contentHeight") > list->height());
    const auto top = [&] { return prop("contentY") - prop("originY"); };
    const auto rowAtTop = [&] {
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 5),
                                  Q_ARG(qreal, prop("contentY") + 1));
        return lines->data(lines->index(row), mivo::app::OutputLines::LineRole).toString();
    };
    QCOMPARE(top(), 0.0);
    QVERIFY(text("serverOutput").startsWith(record(40).shown() + u'\n'));
    QCOMPARE(rowAtTop(), record(40).shown());

    QVERIFY(writeRecords(session, {record(41)}));
    QTRY_VERIFY_WITH_TIMEOUT(text("serverOutput").startsWith(record(41).shown() + u'\n'), waitMs);
    QTest::qWait(quietMs);
    QCOMPARE(top(), 0.0);
    QCOMPARE(rowAtTop(), record(41).shown());

    // Scrolled down by the operator, the box shows the same lines while new ones come in.
    list->setProperty("contentY", prop("originY") + 120.0);
    const QString topLine = rowAtTop();
    QVERIFY(topLine != record(41).shown());
    QVERIFY(writeRecords(session, {record(42)}));
    QTRY_VERIFY_WITH_TIMEOUT(text("serverOutput").startsWith(record(42).shown() + u'\n'), waitMs);
    QTest::qWait(quietMs);
    QCOMPARE(rowAtTop(), topLine);

    // Keys change nothing.
    const QString before = text("serverOutput");
    QVERIFY(view().click(view().byObjectName(QStringLiteral("serverOutputView"))));
    QVERIFY(list->hasActiveFocus());
    QTest::keyClick(view().window(), 'x');
    QTest::keyClick(view().window(), '1');
    view().key(Qt::Key_Backspace);
    view().key(Qt::Key_Delete);
    view().key(Qt::Key_Return);
    view().keySequence(QKeySequence::Paste);
    QCOMPARE(text("serverOutput"), before);

    // Dragging the mouse down over three lines selects them whole; copy takes them as shown.
    list->setProperty("contentY", prop("originY"));
    QTest::qWait(50);
    QQuickItem* box = view().byObjectName(QStringLiteral("serverOutputView"));
    const qreal lineHeight = first->height();
    const QPoint from = box->mapToScene(QPointF(40, 3 + lineHeight / 2)).toPoint();
    QTest::mousePress(view().window(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(view().window(), from + QPoint(10 * step, int(lineHeight / 2) * step));
    QTest::mouseRelease(view().window(), Qt::LeftButton, {},
                        from + QPoint(40, int(lineHeight * 2)));
    const QStringList all = before.split(u'\n');
    QCOMPARE(lines->selectedText(), all.mid(0, 3).join(u'\n'));
    QCOMPARE(top(), 0.0);
    QGuiApplication::clipboard()->clear();
    view().keySequence(QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), all.mid(0, 3).join(u'\n'));

    // A line that comes in keeps the selection on the same lines.
    QVERIFY(writeRecords(session, {record(43)}));
    QTRY_VERIFY_WITH_TIMEOUT(text("serverOutput").startsWith(record(43).shown() + u'\n'), waitMs);
    QCOMPARE(lines->selectedText(), all.mid(0, 3).join(u'\n'));

    QGuiApplication::clipboard()->clear();
    view().keySequence(QKeySequence::SelectAll);
    view().keySequence(QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text("serverOutput"));
    QCOMPARE(text("serverOutput").count(u'\n'), 42);
}

// ---------------------------------------------------------------------------------------------

void TestMainScreen::saveFile_data()
{
    QTest::addColumn<QString>("chosen"); // empty: cancelled
    QTest::addColumn<QString>("written");
    QTest::addColumn<QByteArray>("before"); // what the written file held; empty: none

    QTest::newRow("no extension") << "results"
                                  << "results.csv" << QByteArray();
    QTest::newRow("csv replaces an existing file")
        << "results.csv"
        << "results.csv" << QByteArray("older, longer content\n").repeated(50);
    QTest::newRow("CSV in capitals") << "results.CSV"
                                     << "results.CSV.csv" << QByteArray();
    QTest::newRow("cancelled") << ""
                               << "" << QByteArray();
}

void TestMainScreen::saveFile()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    QFETCH(QByteArray, before);
    const qint64 session = 310;
    const Record r1 = record(1), r2 = {2, 452312345}, cmd{3, 360020000, 1}, r4{4, 864000000};
    QVERIFY(writeRecords(session, {r2, cmd, r4, r1})); // the same documents each time
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!before.isEmpty())
        QVERIFY(writeFile(dir.filePath(written), before));
    QVERIFY_STEP(start());
    answerSaveDialogsInTheTest();
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 4")), waitMs);
    const QString output = text("serverOutput");

    QVERIFY(view().click(button("Save to File")));
    QCOMPARE(m_saveDialogs, 1);
    answerSaveDialog(chosen.isEmpty() ? std::nullopt : std::optional(dir.filePath(chosen)));

    if (chosen.isEmpty()) {
        QCOMPARE(entries(dir.path()), QStringList());
    } else {
        // In the order of the session's records (by time), UTF-8 without a BOM.
        QCOMPARE(contentOf(dir.filePath(written)), csvHeader + r1.csv() + r2.csv() + r4.csv());
        QCOMPARE(entries(dir.path()), QStringList{written});
    }
    // What went into the file is said: the times there were at the press (the device
    // message gives none).
    QTest::qWait(quietMs);
    QCOMPARE(snackBarText(),
             chosen.isEmpty() ? QString() : QStringLiteral("Saved 3 times to ") + written);
    QCOMPARE(text("serverOutput"), output);
    QCOMPARE(buttons(), buttonsWhen(false, true));
}

// A name whose ".csv" file would be a folder is refused at once, with the reason; nobody is
// asked whether to replace the folder.
void TestMainScreen::folderInThePlaceOfTheFile()
{
    const qint64 session = 316;
    QVERIFY(writeRecords(session, {record(1)}));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("results.csv")));
    QVERIFY_STEP(start());
    answerSaveDialogsInTheTest();
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 1")), waitMs);
    QSignalSpy asked(screenState(), &app::MainScreenState::replaceQuestionRequested);

    QVERIFY(view().click(button("Save to File")));
    answerSaveDialog(dir.filePath(QStringLiteral("results")));

    QTRY_COMPARE(snackBarText(),
                 QStringLiteral("Unable to save the file: \"%1\" is a folder")
                     .arg(QDir::toNativeSeparators(dir.filePath(QStringLiteral("results.csv")))));
    QCOMPARE(asked.size(), 0);
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("results.csv"))).isDir());
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("results.csv")});
}

// As root, permission bits stop nothing: each case fails in a way that stops root too.
void TestMainScreen::failedSaveShowsTheSnackBar_data()
{
    QTest::addColumn<QString>("existingName"); // a file that is there before
    QTest::addColumn<SaveAnswer>("answerWith");
    QTest::addColumn<qint64>("session");
    QTest::newRow("folder is a regular file")
        << "notAFolder" << SaveAnswer([](const QString& existing, const Answer& answer) {
               answer(existing + QStringLiteral("/results"));
           })
        << qint64(311);
#ifdef Q_OS_UNIX
    // A file size limit below the text's size makes the write itself fail.
    QTest::newRow("write fails over an existing file")
        << "results.csv" << SaveAnswer([](const QString& existing, const Answer& answer) {
               testsupport::FileSizeLimit limit(4096);
               QVERIFY(limit.isSet());
               answer(existing);
           })
        << qint64(315);
#endif
}

void TestMainScreen::failedSaveShowsTheSnackBar()
{
    QFETCH(QString, existingName);
    QFETCH(SaveAnswer, answerWith);
    QFETCH(qint64, session);
    QList<QJsonObject> records;
    for (int bib = 1; bib <= 200; ++bib) // a text well past the file size limit
        records << record(bib).fields();
    QVERIFY(m_cloud.writeDocuments(collection(session), records));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray old("what was there\n");
    const QString existing = dir.filePath(existingName);
    QVERIFY(writeFile(existing, old));
    QVERIFY_STEP(start());
    answerSaveDialogsInTheTest();
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 200")), waitMs);

    QVERIFY(view().click(button("Save to File")));
    answerWith(existing, [this](const QString& path) { answerSaveDialog(path); });
    if (QTest::currentTestFailed())
        return;

    const QString prefix = QStringLiteral("Unable to save the file: ");
    QTRY_VERIFY2(snackBarText().startsWith(prefix),
                 qPrintable(snackBarText() + QString::number(contentOf(existing).size())));
    QVERIFY2(snackBarText().size() > prefix.size(), qPrintable(snackBarText()));
    QCOMPARE(contentOf(existing), old);
    QCOMPARE(entries(dir.path()), QStringList{QFileInfo(existing).fileName()});
    QCOMPARE(buttons(), buttonsWhen(false, true));
}

// The text is made when "Save to File" is pressed; the screen goes on while the dialog is open.
void TestMainScreen::recordsArrivingWhileTheDialogIsOpen()
{
    const qint64 session = 312;
    QVERIFY(writeRecords(session, {record(1), record(2)}));
    QVERIFY_STEP(start());
    answerSaveDialogsInTheTest();
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 2")), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("feedStatus"), liveMark, waitMs);
    QVERIFY(view().click(button("Save to File")));
    QCOMPARE(m_saveDialogs, 1);

    QVERIFY(writeRecords(session, {record(3)}));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 3")), waitMs);
    QVERIFY(text("serverOutput").startsWith(record(3).shown()));

    QTemporaryDir dir;
    answerSaveDialog(dir.filePath(QStringLiteral("results")));
    QCOMPARE(contentOf(dir.filePath(QStringLiteral("results.csv"))),
             csvHeader + record(1).csv() + record(2).csv());
    QTRY_COMPARE(snackBarText(), QStringLiteral("Saved 2 times to results.csv"));
}

// Without the seam the view's own dialog asks, without holding the event loop: the platform's
// where there is one, else the program's, which takes a name or a whole path and asks again
// before it replaces a file.
void TestMainScreen::saveDialogOfTheView()
{
    const qint64 session = 313;
    QVERIFY(writeRecords(session, {record(1)}));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 1")), waitMs);

    // The platform's dialog, as it is set up.
    QObject* fileDialog = nullptr;
    for (QObject* child : mainScreen()->findChildren<QObject*>())
        if (child->inherits("QQuickFileDialog"))
            fileDialog = child;
    QVERIFY(fileDialog);
    QCOMPARE(fileDialog->property("title").toString(),
             QStringLiteral("Please select an output file:"));
    QCOMPARE(fileDialog->property("nameFilters").toStringList(), QStringList{"csv (*.csv)"});
    QCOMPARE(fileDialog->property("defaultSuffix").toString(), QString());
    if (app::SavePathDialogState::platformDialog())
        QSKIP("the platform's own dialog cannot be answered from here");

    QObject* dialog = mainScreen()->findChild<QObject*>(QStringLiteral("savePathDialog"));
    QVERIFY(dialog);
    const auto open = [&] {
        return view().click(button("Save to File")) &&
               QTest::qWaitFor([&] { return dialog->property("opened").toBool(); });
    };
    const auto closed = [&] {
        return QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); });
    };
    QVERIFY(open());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Please select an output file:"));

    // While it is open the screen goes on; the file holds what there was when it opened.
    QVERIFY(writeRecords(session, {record(2)}));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 2")), waitMs);
    QTemporaryDir dir;
    QVERIFY(view().type(view().byObjectName(QStringLiteral("savePathField")),
                        dir.filePath(QStringLiteral("from the dialog"))));
    QVERIFY(view().click(button("Save")));
    QVERIFY(closed());
    QCOMPARE(entries(dir.path()), QStringList{"from the dialog.csv"});
    QCOMPARE(contentOf(dir.filePath(QStringLiteral("from the dialog.csv"))),
             csvHeader + record(1).csv());

    // An existing file: the first "Save" asks, the second replaces it.
    const QString existing = dir.filePath(QStringLiteral("older.csv"));
    QVERIFY(writeFile(existing, "older\n"));
    QVERIFY(open());
    QVERIFY(view().type(view().byObjectName(QStringLiteral("savePathField")), existing));
    QVERIFY(view().click(button("Save")));
    QTest::qWait(quietMs);
    QVERIFY(dialog->property("visible").toBool());
    QCOMPARE(contentOf(existing), QByteArray("older\n"));
    QVERIFY(view().click(button("Save")));
    QVERIFY(closed());
    QCOMPARE(contentOf(existing), csvHeader + record(1).csv() + record(2).csv());

    // Cancelled: nothing.
    QVERIFY(open());
    QVERIFY(view().type(view().byObjectName(QStringLiteral("savePathField")),
                        dir.filePath(QStringLiteral("never"))));
    QVERIFY(view().click(button("Cancel")));
    QVERIFY(closed());
    QTest::qWait(quietMs);
    QCOMPARE(entries(dir.path()), (QStringList{"from the dialog.csv", "older.csv"}));
    // Nothing new is said; what the last save said may still be shown.
    const QString shown = snackBarText();
    QVERIFY2(shown.isEmpty() || shown == QStringLiteral("Saved 2 times to older.csv"),
             qPrintable(shown));
}

// ---------------------------------------------------------------------------------------------

// Every button, the check box and the dialogs' buttons, worked through their accessible
// actions alone, as a screen reader would.
void TestMainScreen::accessibleActionsAlone()
{
    // Offscreen there is no platform bridge, so QAccessible::isActive() stays false whatever
    // is done; setActive(true) runs in the controls what a screen reader's arrival runs. The
    // actions need nothing more: an item has its accessible interface (Qt Quick's factory comes
    // with the window) as soon as it carries an Accessible attached object, as every control
    // here does.
    QAccessible::setActive(true);
    auto inactive = qScopeGuard([] { QAccessible::setActive(false); });
    const qint64 session = 314;
    QVERIFY(writeRecords(session, {record(1), record(2)}));
    QVERIFY_STEP(start(false));
    QTRY_COMPARE(view().screen(), QStringLiteral("loginView"));

    QVERIFY(view().type(view().named(QStringLiteral("Email")), operatorEmail));
    QVERIFY(view().type(view().named(QStringLiteral("Password")), operatorPassword));
    QAccessibleInterface* signIn = QAccessible::queryAccessibleInterface(button("Sign In"));
    QVERIFY(signIn);
    QCOMPARE(signIn->role(), QAccessible::Button);
    QVERIFY(accessiblePress(button("Sign In")));
    QTRY_COMPARE_WITH_TIMEOUT(view().screen(), QStringLiteral("sessionView"), waitMs);

    QVERIFY(view().type(view().byObjectName(QStringLiteral("sessionNumberField")),
                        QString::number(session)));
    QVERIFY(accessiblePress(button("Next")));
    QTRY_VERIFY_WITH_TIMEOUT(view().byObjectName(QStringLiteral("customDialogContent")), waitMs);

    // The check box toggles both ways; "Yes" follows it and, disabled, does nothing.
    QQuickItem* box = view().byObjectName(QStringLiteral("clearCheckBox"));
    QQuickItem* yes = button("Yes");
    QVERIFY(accessibleAction(box, QAccessibleActionInterface::toggleAction()));
    QVERIFY(box->property("checked").toBool());
    QVERIFY(yes->isEnabled());
    QVERIFY(accessiblePress(box));
    QVERIFY(!box->property("checked").toBool());
    QVERIFY(!yes->isEnabled());
    QVERIFY(accessiblePress(yes));
    QTest::qWait(quietMs);
    QVERIFY(view().byObjectName(QStringLiteral("customDialogContent")));
    QVERIFY(accessiblePress(button("No")));
    QTRY_COMPARE(view().screen(), QStringLiteral("mainScreen"));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 2")), waitMs);

    QVERIFY(accessiblePress(button("Start")));
    QTRY_VERIFY(startDialog());
    QVERIFY(accessiblePress(button("No Only New")));
    QTRY_COMPARE(title(), listeningTitle());
    QTRY_VERIFY(!startDialog());
    // Disabled while listening: their actions do nothing either.
    QVERIFY(accessiblePress(button("Change")));
    QVERIFY(accessiblePress(button("Sign Out")));
    QVERIFY(accessiblePress(button("Start")));
    QTest::qWait(quietMs);
    QCOMPARE(view().screen(), QStringLiteral("mainScreen"));
    QVERIFY(!startDialog());
    QVERIFY(appState()->hasUser());

    QVERIFY(accessiblePress(button("Stop")));
    QTRY_COMPARE(title(), QStringLiteral("Server : OFF"));
    QVERIFY(accessiblePress(button("Start")));
    QTRY_VERIFY(startDialog());
    QVERIFY(accessiblePress(button("Yes")));
    QTRY_COMPARE(title(), listeningTitle());

    // "No Only New" passed both records; a line's own action opens its menu, and "Resend from
    // here" sends them after all.
    {
        Client client(m_run->port);
        QVERIFY(client.connected());
        QTRY_COMPARE(title(), connectedTitle(client));
        QVERIFY(view().named(QStringLiteral("Sent to Socket: 2")));
        QVERIFY(accessiblePress(view().named(record(1).shown())));
        QTRY_VERIFY(button("Resend from here"));
        QVERIFY(accessiblePress(button("Resend from here")));
        QTRY_VERIFY(button("Resend"));
        QVERIFY(text("resendText").contains(QStringLiteral("2 times")));
        QVERIFY(accessiblePress(button("Resend")));
        QTRY_COMPARE(client.received, record(1).protocol() + record(2).protocol());
    }
    QVERIFY(accessiblePress(button("Stop")));
    QTRY_COMPARE(title(), QStringLiteral("Server : OFF"));

    // The save dialog, where the platform has none of its own.
    QObject* saveDialog = mainScreen()->findChild<QObject*>(QStringLiteral("savePathDialog"));
    QTemporaryDir dir;
    if (!app::SavePathDialogState::platformDialog()) {
        QVERIFY(accessiblePress(button("Save to File")));
        QTRY_VERIFY(saveDialog->property("opened").toBool());
        QVERIFY(accessiblePress(button("Cancel")));
        QTRY_VERIFY(!saveDialog->property("visible").toBool());
        QVERIFY(accessiblePress(button("Save to File")));
        QTRY_VERIFY(saveDialog->property("opened").toBool());
        QVERIFY(view().type(view().byObjectName(QStringLiteral("savePathField")),
                            dir.filePath(QStringLiteral("by action"))));
        QVERIFY(accessiblePress(button("Save")));
        QTRY_VERIFY(!saveDialog->property("visible").toBool());
        QCOMPARE(entries(dir.path()), QStringList{"by action.csv"});
    }

    QVERIFY(accessiblePress(button("Change")));
    QTRY_COMPARE(view().screen(), QStringLiteral("sessionView"));

    // Back to the session: "Continue" from its journal.
    QVERIFY(accessiblePress(button("Next")));
    QTRY_VERIFY_WITH_TIMEOUT(view().byObjectName(QStringLiteral("customDialogContent")), waitMs);
    QVERIFY(accessiblePress(button("No")));
    QTRY_COMPARE(view().screen(), QStringLiteral("mainScreen"));
    QVERIFY(accessiblePress(button("Start")));
    QTRY_VERIFY(startDialog());
    QVERIFY(text("continueText").contains(QStringLiteral(" already had 2 times")));
    QVERIFY(accessiblePress(button("Continue")));
    QTRY_COMPARE(title(), listeningTitle());
    QVERIFY(accessiblePress(button("Stop")));
    QTRY_COMPARE(title(), QStringLiteral("Server : OFF"));
    QVERIFY(accessiblePress(button("Change")));
    QTRY_COMPARE(view().screen(), QStringLiteral("sessionView"));

    QVERIFY(accessiblePress(button("Sign Out")));
    QTRY_COMPARE(view().screen(), QStringLiteral("loginView"));
}

void TestMainScreen::continueAfterARestart_data()
{
    QTest::addColumn<qint64>("session");
    QTest::addColumn<QString>("firstAnswer");
    QTest::addColumn<int>("passed"); // by the first answer, of the three records
    QTest::newRow("after Yes") << qint64(320) << "Yes" << 0;
    // What "No Only New" passed counts as had: it is not sent after a restart either.
    QTest::newRow("after No Only New") << qint64(325) << "No Only New" << 3;
}

// The program ends in the middle of a race and starts again: "Continue" sends exactly what the
// timing application has not had, however the program ended.
void TestMainScreen::continueAfterARestart()
{
    QFETCH(qint64, session);
    QFETCH(QString, firstAnswer);
    QFETCH(int, passed);
    QVERIFY(writeRecords(session, {record(1), record(2), record(3)}));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 3")), waitMs);
    QVERIFY_STEP(startServer(qPrintable(firstAnswer))); // no journal yet: no "Continue"
    QTRY_COMPARE(title(), listeningTitle());
    {
        Client client(m_run->port);
        QVERIFY(client.connected());
        QTRY_COMPARE(title(), connectedTitle(client));
        QTRY_COMPARE(client.received,
                     firstAnswer == "Yes"
                         ? record(1).protocol() + record(2).protocol() + record(3).protocol()
                         : QByteArray());
        QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 3")));
    }
    m_run.reset(); // the program ends
    QVERIFY(writeRecords(session, {record(4), record(5)}));

    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 5")), waitMs);
    QVERIFY_STEP(startServer("Continue", 3 - passed, passed));
    QTRY_COMPARE(title(), listeningTitle());
    Client client(m_run->port);
    QVERIFY(client.connected());
    QTRY_COMPARE(client.received, record(4).protocol() + record(5).protocol());
    QVERIFY(writeRecords(session, {record(6)}));
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(
        client.received, record(4).protocol() + record(5).protocol() + record(6).protocol(),
        waitMs);
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 6")));

    // Stopped and started again on the same screen, it goes on from its own count: no
    // "Continue" (nothing is left for it to say).
    QVERIFY(view().click(button("Stop")));
    QTRY_COMPARE(title(), QStringLiteral("Server : OFF"));
    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());
    QVERIFY(view().click(button("Stop")));
    QTRY_COMPARE(title(), QStringLiteral("Server : OFF"));

    // "Change" to another session and back: this session's journal still stands, all six now.
    QVERIFY(view().click(button("Change")));
    QVERIFY_STEP(enterMainScreen(session + 100));
    QVERIFY(view().click(button("Change")));
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 6")), waitMs);
    QVERIFY_STEP(startServer("No Only New", 6 - passed, passed));
}

void TestMainScreen::journalNotUsed_data()
{
    QTest::addColumn<JournalChange>("change");
    QTest::addColumn<bool>("clear"); // the session is cleared when it is chosen again
    QTest::addColumn<qint64>("session");
    QTest::newRow("damaged") << JournalChange([](const relay::JournalPlace& place) {
        QByteArray bytes = contentOf(place.filePath());
        bytes[bytes.indexOf('\n') + 2] ^= 1;
        QVERIFY(writeFile(place.filePath(), bytes));
    }) << false << qint64(321);
    QTest::newRow("another account's") << JournalChange([](const relay::JournalPlace& place) {
        relay::JournalPlace other = place;
        other.account = QStringLiteral("someone-else");
        relay::RelayJournal journal;
        QVERIFY(journal.open(other, true));
        journal.close();
        QVERIFY(QFile::remove(place.filePath()));
        QVERIFY(QFile::rename(other.filePath(), place.filePath()));
    }) << false << qint64(322);
    QTest::newRow("the session was cleared")
        << JournalChange([](const relay::JournalPlace&) {}) << true << qint64(323);
}

// A journal that cannot be trusted is never used: the Start question has its two answers only,
// and "Yes" sends every record.
void TestMainScreen::journalNotUsed()
{
    QFETCH(JournalChange, change);
    QFETCH(bool, clear);
    QFETCH(qint64, session);
    QVERIFY_STEP(relayTwoRecordsThenEnd(session));
    const QString path = journalPlace(session).filePath();
    QVERIFY(relay::RelayJournal::read(journalPlace(session)));
    change(journalPlace(session));
    if (QTest::currentTestFailed())
        return;

    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session, clear));
    if (clear) {
        QVERIFY(!QFile::exists(path));
        QVERIFY(writeRecords(session, {record(3)}));
    }
    const QByteArray all = clear ? record(3).protocol() : record(1).protocol() + record(2).protocol();
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: %1").arg(clear ? 1 : 2)),
                             waitMs);
    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());
    Client client(m_run->port);
    QVERIFY(client.connected());
    QTRY_COMPARE(client.received, all);
}

void TestMainScreen::journalCannotBeKept_data()
{
    QTest::addColumn<int>("fault"); // a FolderFault::Kind of the journals' folder; -1: none
    QTest::addColumn<qint64>("session");
    QTest::newRow("another copy has the session open") << -1 << qint64(327);
    QTest::newRow("a read-only folder")
        << int(testsupport::FolderFault::Kind::ReadOnly) << qint64(328);
    QTest::newRow("a full disk") << int(testsupport::FolderFault::Kind::Full) << qint64(329);
}

// Only another copy of the program that has the session open keeps "Start" from relaying. Where
// no copy can keep the session's journal, the relay runs without it, and the operator is told
// why and what that means.
void TestMainScreen::journalCannotBeKept()
{
    QFETCH(int, fault);
    QFETCH(qint64, session);
    QVERIFY(writeRecords(session, {record(1), record(2)}));
    QVERIFY_STEP(start());
    QTemporaryDir journals;
    appState()->setJournalDirectory(journals.path());
    relay::RelayJournal otherCopy;
    std::optional<testsupport::FolderFault> folder;
    if (fault < 0) {
        QCOMPARE(otherCopy.claim({journals.path(), m_account.localId, session}),
                 relay::RelayJournal::Claim::Taken);
    } else {
        folder.emplace(journals.path(), testsupport::FolderFault::Kind(fault));
        if (!folder->isSet())
            QSKIP(qPrintable(folder->whyNot()));
    }
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 2")), waitMs);

    QVERIFY_STEP(startServer("Yes"));
    if (fault < 0) {
        QTRY_COMPARE(snackBarText(), relay::SessionRelay::heldElsewhereText);
        QCOMPARE(title(), QStringLiteral("Server : OFF"));
        return;
    }
    QTRY_COMPARE(title(), listeningTitle());
    const QRegularExpression told(QStringLiteral(
        "^The relay runs without its journal \\((Read-only file system|Permission denied|No space "
        "left on device)\\): after a crash, \"Continue\" will not be offered$"));
    QVERIFY2(told.match(snackBarText()).hasMatch(), qPrintable(snackBarText()));
    Client client(m_run->port);
    QVERIFY(client.connected());
    QTRY_COMPARE(client.received, record(1).protocol() + record(2).protocol());
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 2")));
}

// "Resend from here" on a line: after the confirmation that says how many, that record and the
// later ones go to the connected client once more, and "Sent to Socket" follows.
void TestMainScreen::resendFromHere()
{
    const qint64 session = 324;
    QVERIFY(writeRecords(session, {record(1), record(2), record(3), record(4), record(5)}));
    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 5")), waitMs);

    // Before anything went, a line's menu offers nothing to resend.
    QCOMPARE(resendFromLine(record(3).shown()), QStringLiteral("\"Resend from here\" is disabled"));
    QTest::keyClick(view().window(), Qt::Key_Escape);

    QVERIFY_STEP(startServer("Yes"));
    QTRY_COMPARE(title(), listeningTitle());
    Client client(m_run->port);
    QVERIFY(client.connected());
    QByteArray once;
    for (qint64 bib = 1; bib <= 5; ++bib)
        once += record(bib).protocol();
    QTRY_COMPARE(client.received, once);
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 5")));

    // Cancelled: nothing happens.
    QObject* dialog = mainScreen()->findChild<QObject*>(QStringLiteral("resendDialog"));
    QVERIFY_STEP(resendFromLine(record(3).shown()));
    QTRY_VERIFY(dialog->property("opened").toBool());
    // The line chosen stands out in the box and in the question, with how many go again.
    QCOMPARE(screenState()->outputLines()->selectedText(), record(3).shown());
    QVERIFY(text("resendText").contains(QStringLiteral("3 times")));
    QCOMPARE(dialog->property("shown").toString(), record(3).shown());
    QVERIFY(view().click(button("Cancel")));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTest::qWait(quietMs);
    QCOMPARE(client.received, once);

    QVERIFY_STEP(resendFromLine(record(3).shown()));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QVERIFY(view().click(button("Resend")));
    const QByteArray again = record(3).protocol() + record(4).protocol() + record(5).protocol();
    QTRY_COMPARE(client.received, once + again);
    QTRY_VERIFY(view().named(QStringLiteral("Sent to Socket: 5")));
    QVERIFY(writeRecords(session, {record(6)}));
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(client.received, once + again + record(6).protocol(),
                                       waitMs);
    QVERIFY(view().named(QStringLiteral("Sent to Socket: 6")));
}

// The session cleared somewhere else and written anew under the same document ids: the records
// are new ones, "Continue" sends them.
void TestMainScreen::sessionRewrittenElsewhere()
{
    const qint64 session = 326;
    QVERIFY_STEP(relayTwoRecordsThenEnd(session));
    for (const char* id : {"bib1", "bib2"})
        QVERIFY(m_cloud.deleteDocument(collection(session) + u'/' + QLatin1String(id)));
    QVERIFY(writeRecords(session, {record(1), record(2), record(3)}));

    QVERIFY_STEP(start());
    QVERIFY_STEP(enterMainScreen(session));
    QTRY_VERIFY_WITH_TIMEOUT(view().named(QStringLiteral("Times in Session: 3")), waitMs);
    QVERIFY_STEP(startServer("Continue", 2));
    QTRY_COMPARE(title(), listeningTitle());
    Client client(m_run->port);
    QVERIFY(client.connected());
    QTRY_COMPARE(client.received,
                 record(1).protocol() + record(2).protocol() + record(3).protocol());
}

QTEST_MAIN(TestMainScreen)
#include "tst_mainscreen.moc"
