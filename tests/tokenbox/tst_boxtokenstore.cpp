/*
 * Qt tests that take a file-backed token store through open, write, close and reopen, and compare
 * both the token read back and the raw bytes on disk. The temporary directory made in init() is
 * the shared root: the store, the byte checks and the helper process reach the same files through
 * paths derived from it. create() is used where the box itself has to open, openTokenStore() where
 * falling back to a store in memory is an accepted or expected result. An open store holds a lock
 * on its directory, so a test must destroy it before it opens the box again.
 */
#include "boxtestdata.h"

#include <boxtokenstore.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <filesizelimit.h>
#include <testfiles.h>

using namespace mivo;
using namespace mivo::tokenbox;
using mivo::testsupport::contentOf;
using mivo::testsupport::writeFile;

// Lets both types be columns of a QTest data table. The macro specialises a Qt template, so it has
// to stand outside the namespaces.
Q_DECLARE_METATYPE(mivo::cloud::AuthToken)
Q_DECLARE_METATYPE(std::optional<mivo::cloud::AuthToken>)

namespace
{

// Global because a Qt message handler is a plain function pointer and cannot carry the list
// itself.
QStringList g_messages;

// Passes nothing on to the previous handler, so messages logged while it is installed do not reach
// the test log.
void collect(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages.append(message);
}

} // namespace

// QTest finds the private slots by name: a _data slot runs before the test it belongs to, and
// init() and cleanup() run around every data row, so rows never share files.
class TestBoxTokenStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstStartCreatesEmptyBox();
    void tokenSurvivesRestart_data();
    void tokenSurvivesRestart();
    void removalSurvivesRestart();
    void fileKeepsNoOldRefreshToken_data();
    void fileKeepsNoOldRefreshToken();
    void oldFramesGoAtOpen();
    void unusableBoxGivesMemoryStore_data();
    void unusableBoxGivesMemoryStore();
    void secondProcessGetsMemoryStore();
    void lockEndsWithItsProcess();
    void debugOutputHoldsNoToken();

private:
    // These subfolders do not exist in a fresh temporary directory. The store makes them itself; a
    // test that plants a file first has to call mkpath().
    QString directory() const
    {
        return m_dir->filePath(QStringLiteral("Documents/mivoServerInterface"));
    }
    QString dataPath() const { return directory() + QStringLiteral("/auth_store.box"); }
    // Returns null on failure, after logging the reason. QVERIFY needs a function returning void,
    // so the check is left to the callers.
    std::unique_ptr<BoxTokenStore> create()
    {
        QString error;
        auto store = BoxTokenStore::create(directory(), &error);
        if (!store)
            qWarning("create failed: %s", qPrintable(error));
        return store;
    }
    static bool isMemoryStore(const cloud::TokenStore* store)
    {
        return dynamic_cast<const cloud::MemoryTokenStore*>(store) != nullptr;
    }

    // Removes the directory and its contents when reset. The stores are locals of the tests, so
    // they are closed before cleanup() does this.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestBoxTokenStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestBoxTokenStore::cleanup()
{
    m_dir.reset();
}

void TestBoxTokenStore::firstStartCreatesEmptyBox()
{
    auto store = openTokenStore(directory());
    QVERIFY(!isMemoryStore(store.get()));
    QVERIFY(!store->read());
    QVERIFY(QFileInfo::exists(dataPath()));
    // The format has no header: a box without entries is a file of zero bytes.
    QCOMPARE(QFileInfo(dataPath()).size(), 0);
    QVERIFY(QFileInfo::exists(directory() + QStringLiteral("/auth_store.lock")));
    store->remove(); // nothing stored: nothing written
    QCOMPARE(QFileInfo(dataPath()).size(), 0);
}

void TestBoxTokenStore::tokenSurvivesRestart_data()
{
    QTest::addColumn<cloud::AuthToken>("token");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("with user id") << boxtest::tokenWithUser() << boxtest::tokenWithUserFrame;
    QTest::newRow("without user id")
        << boxtest::tokenWithoutUser() << boxtest::tokenWithoutUserFrame;
}

void TestBoxTokenStore::tokenSurvivesRestart()
{
    QFETCH(cloud::AuthToken, token);
    QFETCH(QByteArray, frame);
    {
        // The inner scope destroys this store and so frees the lock; otherwise the second create()
        // would find the box taken.
        auto store = create();
        QVERIFY(store);
        // An older token goes in first, so the test also shows that the later write wins after a
        // restart.
        store->write(boxtest::numberedToken(1));
        store->write(token);
        QVERIFY(store->read() == token);
    }
    // Compares the end of the file only, which leaves open whether the older frame still stands in
    // front.
    QVERIFY(contentOf(dataPath()).endsWith(frame));
    auto store = create();
    QVERIFY(store);
    QVERIFY(store->read() == token);
    // QDateTime equality compares moments and ignores the time spec, so the spec needs a check of
    // its own.
    QCOMPARE(store->read()->expiry.timeSpec(), Qt::LocalTime);
}

void TestBoxTokenStore::removalSurvivesRestart()
{
    {
        auto store = create();
        QVERIFY(store);
        store->write(boxtest::tokenWithUser());
        store->remove();
        QVERIFY(!store->read());
    }
    QCOMPARE(contentOf(dataPath()), QByteArray()); // compacted at once: nothing left
    auto store = create();
    QVERIFY(store);
    QVERIFY(!store->read());
}

namespace
{

// idNumber goes into both the id token and the expiry, so tokens with one user and refresh token
// still differ: anna with 2 gives "eyJ.anna.id-2" and 09:00:02 local time.
cloud::AuthToken signIn(const QString& user, const QString& refreshToken, int idNumber = 1)
{
    return {user, QStringLiteral("eyJ.%1.id-%2").arg(user).arg(idNumber), refreshToken,
            QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::LocalTime).addSecs(idNumber)};
}

const cloud::AuthToken anna = signIn(QStringLiteral("anna"), QStringLiteral("AMf-anna-refresh"));
const cloud::AuthToken annaRefreshed =
    signIn(QStringLiteral("anna"), QStringLiteral("AMf-anna-refresh"), 2);
const cloud::AuthToken annaRotated =
    signIn(QStringLiteral("anna"), QStringLiteral("AMf-anna-rotated"), 3);
const cloud::AuthToken ben = signIn(QStringLiteral("ben"), QStringLiteral("AMf-ben-refresh"));

} // namespace

// What a person who copies the token file afterwards finds: never a refresh token that was
// signed out, refused or replaced, in any frame, only the current token (readable as before).
void TestBoxTokenStore::fileKeepsNoOldRefreshToken_data()
{
    QTest::addColumn<QList<cloud::AuthToken>>("writes"); // in order; an empty id token: remove()
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<std::optional<cloud::AuthToken>>("current");

    // Works as a marker because signIn() never produces an empty id token.
    const cloud::AuthToken removal;
    QTest::newRow("sign-out") << QList{anna, annaRefreshed, removal}
                              << QStringList{anna.refreshToken} << std::optional<cloud::AuthToken>();
    // Writes the same token twice in a row before the removal, and looks for the id tokens as well
    // as the refresh token.
    QTest::newRow("refused refresh")
        << QList{anna, annaRefreshed, annaRefreshed, removal}
        << QStringList{anna.refreshToken, anna.idToken, annaRefreshed.idToken}
        << std::optional<cloud::AuthToken>();
    QTest::newRow("another user signs in")
        << QList{anna, annaRefreshed, ben} << QStringList{anna.refreshToken}
        << std::optional(ben);
    QTest::newRow("another user after a sign-out")
        << QList{anna, removal, ben} << QStringList{anna.refreshToken} << std::optional(ben);
    QTest::newRow("the service hands out a new refresh token")
        << QList{anna, annaRotated} << QStringList{anna.refreshToken} << std::optional(annaRotated);
}

void TestBoxTokenStore::fileKeepsNoOldRefreshToken()
{
    QFETCH(QList<cloud::AuthToken>, writes);
    QFETCH(QStringList, gone);
    QFETCH(std::optional<cloud::AuthToken>, current);
    {
        auto store = create();
        QVERIFY(store);
        for (const cloud::AuthToken& token : writes) {
            if (token.idToken.isEmpty())
                store->remove();
            else
                store->write(token);
        }
        // Checked while the program still runs, as a copy would be taken.
        const QByteArray bytes = contentOf(dataPath());
        // Strings stand in the file as plain UTF-8, so a byte search finds them. The search for
        // the current token below proves that it can hit.
        for (const QString& secret : gone)
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(secret));
        // A leftover file of this name would escape the byte search above, so its absence is
        // checked separately.
        QVERIFY(!QFileInfo::exists(directory() + QStringLiteral("/auth_store.boxc")));
        if (current)
            QVERIFY(bytes.contains(current->refreshToken.toUtf8()));
        else
            QCOMPARE(bytes, QByteArray());
    }
    auto store = create();
    QVERIFY(store);
    // Two empty optionals compare equal, so this also covers the rows that end signed out.
    QCOMPARE(store->read(), current);
}

// A file left by an earlier version, with a signed-out user's frames still in it, is cleaned at
// the next start.
void TestBoxTokenStore::oldFramesGoAtOpen()
{
    QVERIFY(QDir().mkpath(directory()));
    QVERIFY(writeFile(dataPath(), boxtest::tokenWithUserFrame + boxtest::deletionFrame +
                                      boxtest::tokenWithoutUserFrame));
    auto store = create();
    QVERIFY(store);
    QVERIFY(store->read() == boxtest::tokenWithoutUser());
    // Opening alone must rewrite the file: three frames were planted, and just the last remains,
    // byte for byte.
    QCOMPARE(contentOf(dataPath()), boxtest::tokenWithoutUserFrame);
}

void TestBoxTokenStore::unusableBoxGivesMemoryStore_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("fileIsDirectory");

    const QByteArray badMap = boxtest::undecodableFrame("idToken none");
    // scanFrames() itself accepts text and none as values, as the text-and-none seed in
    // tst_fuzzreplay.cpp shows, so it is the store that must refuse them under this key.
    QTest::newRow("text under the key")
        << boxtest::sealed(boxtest::tokenKey + boxtest::text("eyJ")) << false;
    QTest::newRow("none under the key")
        << boxtest::sealed(boxtest::tokenKey + QByteArray(1, '\0')) << false;
    // A good frame precedes the bad one: the store must not quietly go back to that older token.
    QTest::newRow("malformed token map") << boxtest::tokenWithUserFrame + badMap << false;
    // A directory in place of the file cannot be read as one even by root, whom permission bits
    // would not stop.
    QTest::newRow("unreadable data file") << QByteArray() << true;
}

void TestBoxTokenStore::unusableBoxGivesMemoryStore()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, fileIsDirectory);
    QVERIFY(QDir().mkpath(directory()));
    if (fileIsDirectory)
        QVERIFY(QDir().mkpath(dataPath()));
    else
        QVERIFY(writeFile(dataPath(), file));

    QString error;
    QVERIFY(!BoxTokenStore::create(directory(), &error));
    QVERIFY(!error.isEmpty());
    // Same directory, other entry point: create() reports the problem, while openTokenStore()
    // still hands out a usable store that starts empty.
    auto store = openTokenStore(directory());
    QVERIFY(isMemoryStore(store.get()));
    QVERIFY(!store->read());
}

void TestBoxTokenStore::secondProcessGetsMemoryStore()
{
    auto store = create();
    QVERIFY(store);
    store->write(boxtest::tokenWithUser());

    QProcess second;
    second.start(QStringLiteral(TOKENBOX_HOLDER), {QStringLiteral("probe"), directory()});
    QVERIFY2(second.waitForFinished(60000), qPrintable(second.errorString()));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("locked memory"));

    // The first keeps its box: the token is there, and changes still reach the file.
    QVERIFY(store->read() == boxtest::tokenWithUser());
    store->write(boxtest::tokenWithoutUser());
    // Must come before the assignment: store = create() would open the new store while the old one
    // still holds the lock.
    store.reset();
    store = create();
    QVERIFY(store);
    QVERIFY(store->read() == boxtest::tokenWithoutUser());
}

void TestBoxTokenStore::lockEndsWithItsProcess()
{
    QProcess first;
    first.start(QStringLiteral(TOKENBOX_HOLDER), {QStringLiteral("hold"), directory()});
    QVERIFY2(first.waitForStarted(60000), qPrintable(first.errorString()));
    // Output may arrive in pieces, so this waits for a whole line. That line tells that the helper
    // holds the box, which waitForStarted() does not.
    while (!first.canReadLine())
        QVERIFY2(first.waitForReadyRead(60000), "the holder never reported");
    QCOMPARE(first.readLine().trimmed(), QByteArray("holding"));

    auto second = openTokenStore(directory());
    QVERIFY(isMemoryStore(second.get()));
    QVERIFY(!second->read());
    second->write(boxtest::tokenWithoutUser()); // forgotten

    first.kill(); // no chance to clean up: the OS must drop the lock
    // kill() returns before the process has ended, so create() has to wait for the exit.
    QVERIFY(first.waitForFinished(60000));
    auto store = create();
    QVERIFY(store);
    // This test never wrote that token to the box, the helper did. Reading it shows that the lock
    // is gone and that the write to the memory store stayed out of the file.
    QVERIFY(store->read() == boxtest::tokenWithUser());
}

void TestBoxTokenStore::debugOutputHoldsNoToken()
{
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    // A failing QVERIFY returns early; the guard puts the handler back on that path too.
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });

    // A damaged end and a failed write each leave a note; a store that falls back says
    // nothing at all.
    QVERIFY(QDir().mkpath(directory()));
    QVERIFY(writeFile(dataPath(),
                      boxtest::tokenWithUserFrame + boxtest::tokenWithoutUserFrame.first(50)));
    auto store = create();
    QVERIFY(store);
    const qsizetype notesBeforeFallback = g_messages.size();
    QVERIFY(notesBeforeFallback >= 1);
    // store is still open, so its lock forces the fallback, even within one process.
    QVERIFY(isMemoryStore(openTokenStore(directory()).get()));
    QCOMPARE(g_messages.size(), notesBeforeFallback);
#ifdef Q_OS_LINUX
    // The limit equals the size of the one good frame, so nothing can be appended behind it.
    testsupport::FileSizeLimit limit(boxtest::tokenWithUserFrame.size());
    QVERIFY(limit.isSet());
    store->write(boxtest::tokenWithoutUser());
    // Lifted here because the file planted next is larger than the limit.
    QVERIFY(limit.restore());
    QVERIFY(store->read() == boxtest::tokenWithoutUser()); // the running program keeps it
#endif
    // Frees the lock, so that the fallback below is due to the malformed map and not to a box in
    // use.
    store.reset();
    QVERIFY(writeFile(dataPath(),
                      boxtest::tokenWithUserFrame + boxtest::undecodableFrame("idToken none")));
    const qsizetype notesBeforeBadMap = g_messages.size();
    QVERIFY(isMemoryStore(openTokenStore(directory()).get()));
    QCOMPARE(g_messages.size(), notesBeforeBadMap);

    // Covers the messages of all the steps above. contains() is true for an empty string, so both
    // tokens need text in both fields.
    for (const cloud::AuthToken& token : {boxtest::tokenWithUser(), boxtest::tokenWithoutUser()})
        for (const QString& message : std::as_const(g_messages))
            QVERIFY2(!message.contains(token.idToken) && !message.contains(token.refreshToken),
                     qPrintable(message));
}

QTEST_GUILESS_MAIN(TestBoxTokenStore)
#include "tst_boxtokenstore.moc"
