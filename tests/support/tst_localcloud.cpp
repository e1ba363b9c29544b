// The local cloud fixture itself: the emulators come up, take accounts and records, enforce the
// project's rules, survive a Firestore restart on the same port, and go away completely.

#include "localcloud.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSet>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using mivo::testsupport::LocalCloud;

namespace
{

// The one password for each account the tests create, so a sign-in with the right one needs
// nothing kept per account.
const QString password = QStringLiteral("secret-123");

// What request() brings back. Status stays 0 when no HTTP answer came, and json is empty when the
// body was not a JSON object.
struct Http {
    int status = 0;
    QJsonObject json;
};

// Processes below `root` (itself included), from /proc.
QSet<qint64> processTree(qint64 root)
{
    // Parents are collected first and the tree is built afterwards, because /proc does not list a
    // parent ahead of its children.
    QHash<qint64, qint64> parentOf;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        // Entries such as "sys" or "self" are not numbers and name no process.
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process can end between the listing and this open; it is then left out.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // After the closing parenthesis come the state and then the parent: "12 (a b) S 7 ..."
        // leaves "S", "7", ..., so index 1 gives 7. An empty read splits into a single element and
        // is passed over.
        if (rest.size() > 1)
            parentOf.insert(pid, rest.at(1).toLongLong());
    }
    QSet<qint64> tree{root};
    // Passes are repeated until one adds nothing, since the hash has no useful order. With 10 the
    // parent of 20 and 20 the parent of 30, a pass that meets 30 before 20 adds only 20, and the
    // next one adds 30.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
            if (tree.contains(it.value()) && !tree.contains(it.key())) {
                tree.insert(it.key());
                grew = true;
            }
        }
    }
    return tree;
}

// Empty once the process has gone. Trimming takes off the newline that ends comm.
QByteArray processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Still running: present and not a zombie waiting for its parent.
bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state is the single character two places after the last parenthesis: "12 (java) Z 7"
    // gives "Z".
    const QByteArray state = text.mid(text.lastIndexOf(')') + 2, 1);
    return state != "Z" && state != "X";
}

// True only when the connection is actively refused, that is, when nothing listens on the port. A
// timeout or another error gives false, just as an accepted connection does.
bool refusesConnections(const QString& host)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), host.section(u':', -1).toUShort());
    if (socket.waitForConnected(5000)) {
        socket.abort();
        return false;
    }
    return socket.error() == QAbstractSocket::ConnectionRefusedError;
}

} // namespace

// The cloud started in initTestCase serves all the tests and keeps its data between them, so each
// test works on session paths and e-mail addresses of its own. LocalCloud sets up and inspects,
// while request() and signInError() ask the emulators over plain HTTP as a client would. Qt Test
// runs the slots in the order declared here and runs none of them when initTestCase fails.
class TestLocalCloud : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void accountAndRecordRoundTrip();
    void manyRecordsInBatches();
    void rulesKeepSessionsPrivate_data();
    void rulesKeepSessionsPrivate();
    void authAdminHelpers_data();
    void authAdminHelpers();
    void firestoreRestartsOnItsPort();
    void destructorLeavesNothingRunning();

private:
    Http request(const QByteArray& verb, const QUrl& url, const QString& bearer,
                 const QJsonObject* body = nullptr);
    // `path` has the form that documentPaths() returns, relative to the documents root. The path
    // of a session addresses its whole collection, and one more segment addresses a single record.
    QUrl documentsUrl(const QString& path) const
    {
        return QUrl(QStringLiteral("http://%1/v1/projects/%2/databases/(default)/documents/%3")
                        .arg(m_cloud.firestoreHost(), QLatin1String(LocalCloud::projectId), path));
    }
    QString signInError(const QString& email, const QString& pass);

    LocalCloud m_cloud;
    QNetworkAccessManager m_network;
    // Raised once for each row of the two data-driven tests, so that no row registers an address
    // an earlier row has taken.
    int m_accounts = 0;
};

// Sends a request and blocks until it is answered, by running a local event loop for at most 30
// seconds. No answer in that time leaves the status at 0, which matches none of the statuses the
// tests want.
Http TestLocalCloud::request(const QByteArray& verb, const QUrl& url, const QString& bearer,
                             const QJsonObject* body)
{
    QNetworkRequest req(url);
    // An empty bearer leaves the header out altogether, which is how a signed-out client asks.
    if (!bearer.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QByteArray data;
    if (body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        data = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    QNetworkReply* reply = m_network.sendCustomRequest(req, verb, data);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's receiver, so a timer still pending when this method returns is
    // dropped with it and cannot call into a destroyed loop.
    QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
    // A reply that has already finished will not signal again, and the loop would then run until
    // the timer ends it.
    if (!reply->isFinished())
        loop.exec();
    Http result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.json = QJsonDocument::fromJson(reply->readAll()).object();
    // Stops a transfer that outlasted the timer. Status and body are taken before this, because
    // aborting closes the reply.
    reply->abort();
    // The network manager would otherwise keep each reply until its own end.
    reply->deleteLater();
    return result;
}

// Signs in at the Auth emulator's REST endpoint and gives "OK" or the error message of the answer,
// such as "INVALID_PASSWORD". The text is empty when no usable answer came, since each missing
// JSON level reads as empty; that matches no expected result.
QString TestLocalCloud::signInError(const QString& email, const QString& pass)
{
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), pass},
                           {QStringLiteral("returnSecureToken"), true}};
    // The Auth emulator takes the public service's host name as the first part of the path.
    const Http r = request("POST",
                           QUrl(QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/"
                                               "accounts:signInWithPassword?key=%2")
                                    .arg(m_cloud.authHost(), QLatin1String(LocalCloud::apiKey))),
                           QString(), &body);
    if (r.status == 200)
        return QStringLiteral("OK");
    return r.json.value(QStringLiteral("error"))
        .toObject()
        .value(QStringLiteral("message"))
        .toString();
}

void TestLocalCloud::initTestCase()
{
    m_network.setProxy(QNetworkProxy::NoProxy);
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    for (const QString& host : {m_cloud.firestoreHost(), m_cloud.authHost()}) {
        QVERIFY2(host.startsWith(QLatin1String("127.0.0.1:")), qPrintable(host));
        QVERIFY(host.section(u':', -1).toUShort() > 0);
    }
    // Both emulators share the loopback address, so only different ports can tell them apart.
    QVERIFY(m_cloud.firestoreHost() != m_cloud.authHost());
    // A started cloud announces its addresses in these two variables. The restart and destructor
    // tests check that they stay right later on.
    QCOMPARE(qEnvironmentVariable("FIRESTORE_EMULATOR_HOST"), m_cloud.firestoreHost());
    QCOMPARE(qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST"), m_cloud.authHost());
}

void TestLocalCloud::accountAndRecordRoundTrip()
{
    const LocalCloud::Account account =
        m_cloud.createAccount(QStringLiteral("roundtrip@mivo.test"), password);
    QVERIFY2(!account.localId.isEmpty(), qPrintable(m_cloud.errorString()));
    QVERIFY(!account.idToken.isEmpty());
    QVERIFY(!account.refreshToken.isEmpty());
    QCOMPARE(account.email, QStringLiteral("roundtrip@mivo.test"));
    QCOMPARE(signInError(account.email, password), QStringLiteral("OK"));

    // The middle segment is the account's own uid; the rules let its token read the session below
    // for that reason.
    const QString session =
        QStringLiteral("timing_sessions/%1/session_data_1").arg(account.localId);
    QVERIFY(m_cloud.documentPaths(session).isEmpty()); // not there yet reads as empty

    // 10:15:30.1234 as ten-thousandths of a second since midnight.
    const QJsonObject named = LocalCloud::timeRecord(42, 1, 3, 369301234);
    // One second after the first record, as 369311234 is 10000 more, and with the extra last
    // argument given as well.
    const QJsonObject unnamed = LocalCloud::timeRecord(43, 2, 1, 369311234, 7);
    QVERIFY2(m_cloud.writeDocument(session, QStringLiteral("first"), named),
             qPrintable(m_cloud.errorString()));
    // An empty id leaves the record's name open, so further down it is recognised as the one that
    // is not "first".
    QVERIFY2(m_cloud.writeDocument(session, QString(), unnamed), qPrintable(m_cloud.errorString()));

    const QStringList paths = m_cloud.documentPaths(session);
    QCOMPARE(paths.size(), 2);
    QVERIFY(paths.contains(session + QStringLiteral("/first")));
    // The paths start at the session rather than with the project and database, so they can be
    // handed back to deleteDocument() and documentsUrl().
    for (const QString& p : paths)
        QVERIFY2(p.startsWith(session + u'/'), qPrintable(p));

    // Read back through the emulator, with the owner's own token: the same fields, as integers.
    const Http mine =
        request("GET", documentsUrl(session + QStringLiteral("/first")), account.idToken);
    QCOMPARE(mine.status, 200);
    // The whole object is compared, including the type wrapper around each value, so a number
    // stored as another type would show.
    QCOMPARE(mine.json.value(QStringLiteral("fields")).toObject(), named);
    // Firestore's JSON carries 64-bit integers as strings, hence the comparison with text.
    QCOMPARE(mine.json.value(QStringLiteral("fields"))
                 .toObject()
                 .value(QStringLiteral("time"))
                 .toObject()
                 .value(QStringLiteral("integerValue"))
                 .toString(),
             QStringLiteral("369301234"));
    // Without this flag the loop would pass even if the unnamed record were not listed at all.
    bool sawUnnamed = false;
    for (const QJsonObject& doc : m_cloud.documents(session)) {
        // Here "name" is the full resource name, so only its end is compared.
        if (!doc.value(QStringLiteral("name")).toString().endsWith(QLatin1String("/first"))) {
            QCOMPARE(doc.value(QStringLiteral("fields")).toObject(), unnamed);
            sawUnnamed = true;
        }
    }
    QVERIFY(sawUnnamed);

    // Writing under an id again replaces the record.
    QVERIFY(m_cloud.writeDocument(session, QStringLiteral("first"), unnamed));
    // Still two: the second write to "first" took the place of the record and added none.
    QCOMPARE(m_cloud.documentPaths(session).size(), 2);

    QVERIFY(m_cloud.deleteDocument(session + QStringLiteral("/first")));
    QCOMPARE(m_cloud.documentPaths(session).size(), 1);
    // The Firestore emulator lets the bearer "owner" past the rules, so the 404 speaks of the
    // record and not of a permission.
    QCOMPARE(
        request("GET", documentsUrl(session + QStringLiteral("/first")), QStringLiteral("owner"))
            .status,
        404);
}

// More than one commit's worth, and more than one page when listing.
void TestLocalCloud::manyRecordsInBatches()
{
    // No account has this uid; the fixture's own writes and listings do not need one.
    const QString session = QStringLiteral("timing_sessions/batch-owner/session_data_9");
    QList<QJsonObject> records;
    // The bib equals the index in `records`, which lets a listed document find its original
    // whatever order the listing comes in.
    for (int i = 0; i < 1203; ++i)
        records.append(LocalCloud::timeRecord(i, i, 1, 360000000 + i));
    QVERIFY2(m_cloud.writeDocuments(session, records), qPrintable(m_cloud.errorString()));

    const QList<QJsonObject> docs = m_cloud.documents(session);
    QCOMPARE(docs.size(), records.size());
    QSet<QString> names;
    QSet<qint64> bibs;
    for (const QJsonObject& doc : docs) {
        names.insert(doc.value(QStringLiteral("name")).toString());
        const QJsonObject fields = doc.value(QStringLiteral("fields")).toObject();
        const qint64 bib = fields.value(QStringLiteral("bib"))
                               .toObject()
                               .value(QStringLiteral("integerValue"))
                               .toString()
                               .toLongLong();
        // Bib 700 is held against records.at(700). A document without a bib reads as 0 and fails
        // here, because record 0 does have the field.
        QCOMPARE(fields, records.at(bib));
        bibs.insert(bib);
    }
    // The total alone would miss a record listed twice in place of another: 1203 documents, but
    // only 1202 distinct names and bibs.
    QCOMPARE(names.size(), records.size());
    QCOMPARE(bibs.size(), records.size());
    QCOMPARE(m_cloud.documentPaths(session).size(), records.size());
}

// Each row pairs a request with the status it must get. The signed-out rows aim at the caller's
// own session, so the missing token is the only reason left for a 403.
void TestLocalCloud::rulesKeepSessionsPrivate_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<bool>("ownSession");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("status");

    QTest::newRow("own session, list") << QByteArray("GET") << true << true << 200;
    QTest::newRow("own session, delete") << QByteArray("DELETE") << true << true << 200;
    QTest::newRow("other uid, list") << QByteArray("GET") << false << true << 403;
    QTest::newRow("other uid, delete") << QByteArray("DELETE") << false << true << 403;
    QTest::newRow("signed out, list") << QByteArray("GET") << true << false << 403;
    QTest::newRow("signed out, delete") << QByteArray("DELETE") << true << false << 403;
}

void TestLocalCloud::rulesKeepSessionsPrivate()
{
    QFETCH(QByteArray, verb);
    QFETCH(bool, ownSession);
    QFETCH(bool, withToken);
    QFETCH(int, status);

    const int n = ++m_accounts;
    const LocalCloud::Account me =
        m_cloud.createAccount(QStringLiteral("me%1@mivo.test").arg(n), password);
    const LocalCloud::Account other =
        m_cloud.createAccount(QStringLiteral("other%1@mivo.test").arg(n), password);
    QVERIFY2(!me.localId.isEmpty() && !other.localId.isEmpty(), qPrintable(m_cloud.errorString()));

    // The caller is `me` in each row; what changes is whose uid the session carries.
    const QString session =
        QStringLiteral("timing_sessions/%1/session_data_2").arg((ownSession ? me : other).localId);
    // The fixture writes here even when the session is the other account's, so there is a record
    // to list or delete in each row.
    QVERIFY(
        m_cloud.writeDocument(session, QStringLiteral("r1"), LocalCloud::timeRecord(1, 1, 1, 1)));

    // Listing addresses the collection, while deleting needs a single document.
    const QString target = verb == "GET" ? session : session + QStringLiteral("/r1");
    const Http r = request(verb, documentsUrl(target), withToken ? me.idToken : QString());
    QCOMPARE(r.status, status);
    // The error status in the body is checked too, so that the 403 is known to be a refusal of
    // permission.
    if (status == 403) {
        QCOMPARE(r.json.value(QStringLiteral("error"))
                     .toObject()
                     .value(QStringLiteral("status"))
                     .toString(),
                 QStringLiteral("PERMISSION_DENIED"));
    }
    if (verb == "GET" && status == 200)
        QCOMPARE(r.json.value(QStringLiteral("documents")).toArray().size(), 1);
    // The effect is checked apart from the answer: a refused deletion must leave the record in
    // place, and only the permitted one leaves none.
    const bool deleted = verb == "DELETE" && status == 200;
    QCOMPARE(m_cloud.documentPaths(session).size(), deleted ? 0 : 1);
}

void TestLocalCloud::authAdminHelpers_data()
{
    QTest::addColumn<bool>("improvedPrivacy");
    QTest::addColumn<bool>("disabled");
    QTest::addColumn<QString>("wrongPassword");
    QTest::addColumn<QString>("unknownEmail");
    QTest::addColumn<QString>("rightPassword");

    // Here the answers tell a wrong password from an unknown address.
    QTest::newRow("classic") << false << false << "INVALID_PASSWORD"
                             << "EMAIL_NOT_FOUND"
                             << "OK";
    // Both failures get the same answer, so a caller cannot learn whether an address is
    // registered.
    QTest::newRow("improved privacy") << true << false << "INVALID_LOGIN_CREDENTIALS"
                                      << "INVALID_LOGIN_CREDENTIALS"
                                      << "OK";
    // The account's state outranks the password: a wrong one and the right one are answered alike.
    QTest::newRow("disabled account") << false << true << "USER_DISABLED"
                                      << "EMAIL_NOT_FOUND"
                                      << "USER_DISABLED";
}

void TestLocalCloud::authAdminHelpers()
{
    QFETCH(bool, improvedPrivacy);
    QFETCH(bool, disabled);
    QFETCH(QString, wrongPassword);
    QFETCH(QString, unknownEmail);
    QFETCH(QString, rightPassword);

    const LocalCloud::Account account =
        m_cloud.createAccount(QStringLiteral("auth%1@mivo.test").arg(++m_accounts), password);
    QVERIFY2(!account.localId.isEmpty(), qPrintable(m_cloud.errorString()));
    if (disabled)
        QVERIFY2(m_cloud.disableAccount(account.localId), qPrintable(m_cloud.errorString()));
    // The setting holds for the emulator as a whole and not for one account, so each row sets it,
    // also to false.
    QVERIFY2(m_cloud.setImprovedEmailPrivacy(improvedPrivacy), qPrintable(m_cloud.errorString()));
    // Runs on an early return from a failed check too; otherwise later sign-ins would still get
    // the uniform answer.
    const auto restore = qScopeGuard([this] { m_cloud.setImprovedEmailPrivacy(false); });

    // Only the beginning is compared, which leaves room for details after the code. An empty
    // message still fails.
    QVERIFY(signInError(account.email, QStringLiteral("wrong")).startsWith(wrongPassword));
    QVERIFY(signInError(QStringLiteral("nobody@mivo.test"), password).startsWith(unknownEmail));
    QVERIFY(signInError(account.email, password).startsWith(rightPassword));
}

// Stops Firestore alone and starts it again. A client that remembers the address must find the new
// process there, with empty data and the rules loaded.
void TestLocalCloud::firestoreRestartsOnItsPort()
{
    const QString host = m_cloud.firestoreHost();
    const QString session = QStringLiteral("timing_sessions/restart/session_data_1");
    QVERIFY(m_cloud.writeDocument(session, QStringLiteral("before"),
                                  LocalCloud::timeRecord(1, 1, 1, 1)));

    m_cloud.stopFirestore();
    QVERIFY(refusesConnections(host));
    // A write while the emulator is down has to fail and leave a reason in errorString().
    QVERIFY(!m_cloud.writeDocument(session, QStringLiteral("while-down"),
                                   LocalCloud::timeRecord(2, 2, 1, 2)));
    QVERIFY(!m_cloud.errorString().isEmpty());
    // Auth stays up meanwhile.
    QVERIFY(!m_cloud.createAccount(QStringLiteral("during@mivo.test"), password).localId.isEmpty());

    QVERIFY2(m_cloud.startFirestore(), qPrintable(m_cloud.errorString()));
    QCOMPARE(m_cloud.firestoreHost(), host);
    QCOMPARE(qEnvironmentVariable("FIRESTORE_EMULATOR_HOST"), host);
    QVERIFY(m_cloud.documentPaths(session).isEmpty()); // its data went with it
    QVERIFY(m_cloud.writeDocument(session, QStringLiteral("after"),
                                  LocalCloud::timeRecord(3, 3, 1, 3)));
    // The exact list also shows that the "while-down" write was not kept and delivered after the
    // restart.
    QCOMPARE(m_cloud.documentPaths(session), QStringList{session + QStringLiteral("/after")});

    // The rules are in force again too.
    const LocalCloud::Account account =
        m_cloud.createAccount(QStringLiteral("restart@mivo.test"), password);
    // The token is valid but the session is not under its uid. A Firestore emulator running
    // without rules would let this request through.
    QCOMPARE(request("GET", documentsUrl(session), account.idToken).status, 403);
}

void TestLocalCloud::destructorLeavesNothingRunning()
{
#ifndef Q_OS_LINUX
    QSKIP("looks for the emulators' processes in /proc");
#endif
    // Declared outside the block, so that they outlive `second` and can be checked after its
    // destructor has run.
    QSet<qint64> processes;
    QString firestoreHost;
    QString authHost;
    {
        LocalCloud second;
        QVERIFY2(second.start(), qPrintable(second.errorString()));
        firestoreHost = second.firestoreHost();
        authHost = second.authHost();
        QVERIFY(firestoreHost != m_cloud.firestoreHost());
        // The variables follow the cloud started last, although the first one is still running.
        QCOMPARE(qEnvironmentVariable("FIRESTORE_EMULATOR_HOST"), firestoreHost);
        QVERIFY(second.processId() > 0);
        // Taken while the cloud is alive: once a parent has ended, its children get another parent
        // and can no longer be traced from the root.
        processes = processTree(second.processId());
        QSet<QByteArray> names;
        for (qint64 pid : std::as_const(processes))
            names.insert(processName(pid));
        // Finding java proves that the walk went down past the tool itself; a tree of one process
        // would make the checks after the block worth little.
        QVERIFY2(names.contains("java"), "the Firestore emulator runs in java");
        QVERIFY(processes.size() >=
                4); // the tool, the Firestore wrapper and its java, the Auth node
    }
    // A zombie counts as ended here, as isRunning() reads its state and not just its presence.
    for (qint64 pid : std::as_const(processes))
        QVERIFY2(!isRunning(pid), qPrintable(QStringLiteral("process %1 (%2) still runs")
                                                 .arg(pid)
                                                 .arg(QString::fromUtf8(processName(pid)))));
    // The closed ports would also betray a listener that had left the process tree.
    QVERIFY(refusesConnections(firestoreHost));
    QVERIFY(refusesConnections(authHost));
    // The first cloud's settings are back.
    QCOMPARE(qEnvironmentVariable("FIRESTORE_EMULATOR_HOST"), m_cloud.firestoreHost());
    QCOMPARE(qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST"), m_cloud.authHost());
}

QTEST_MAIN(TestLocalCloud)
#include "tst_localcloud.moc"
