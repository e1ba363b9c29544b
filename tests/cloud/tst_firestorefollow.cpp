// Firestore's follow streams against the local emulators, faults included.

#include "cloudtesthelpers.h"
#include "firebaseauth.h"
#include "firestore.h"
#include "grpcadapter.h"
#include "localcloud.h"
#include "loopbackproxy.h"

#include <QSet>
#include <QTest>

using namespace mivo::cloud;
using namespace mivo::cloud::test;
using mivo::testsupport::LocalCloud;
using mivo::testsupport::LoopbackProxy;

namespace
{

const QString password = QStringLiteral("secret-pass-1");
constexpr int waitMs = 60000;

QString idOf(const QString& name)
{
    return name.section(u'/', -1);
}

// Everything a subscriber saw, in order. It also follows the list through the changes alone
// (names by position) and notes every event where that view disagrees with the list.
struct Recorder {
    QList<QStringList> lists; // "id=bib" per document, per event
    QStringList log;          // "data N", "error TEXT", "interrupted TEXT", "current", "finished"
    QList<CloudError> errors;
    bool sizesOnly = false;
    QList<qsizetype> sizes;
    QSet<const DocumentList*> listObjects;
    QSet<const Document*> storages;
    QStringList names;      // the list as the changes tell it
    QStringList mismatches; // events where the changes did not tell the list
    int restarts = 0;

    void follow(const DocumentList& docs, const FollowChange& change)
    {
        const auto event = QStringLiteral("event %1: ").arg(sizes.size());
        if (change.restarted) {
            ++restarts;
            names.clear();
        }
        for (const QString& gone : change.removed)
            if (!names.removeOne(gone))
                mismatches << event + QStringLiteral("removed unknown ") + gone;
        if (change.appendedFrom != names.size() || change.appendedFrom > docs.size())
            mismatches << event + QStringLiteral("appended from %1, known %2")
                                      .arg(change.appendedFrom)
                                      .arg(names.size());
        for (qsizetype i = change.appendedFrom; i < docs.size(); ++i)
            names << docs.at(i).name();
        for (qsizetype pos : change.replaced)
            if (pos < 0 || pos >= change.appendedFrom)
                mismatches << event + QStringLiteral("replaced %1").arg(pos);
        if (!sizesOnly) {
            QStringList actual;
            for (const Document& d : docs)
                actual << d.name();
            if (actual != names)
                mismatches << event + QStringLiteral("list differs");
        }
    }

    FollowHandlers handlers()
    {
        FollowHandlers h;
        h.onData = [this](const DocumentList& docs, const FollowChange& change) {
            follow(docs, change);
            sizes << docs.size();
            listObjects.insert(&docs);
            storages.insert(docs.constData());
            if (sizesOnly)
                return;
            QStringList entries;
            for (const Document& d : docs)
                entries << idOf(d.name()) + u'=' +
                               QString::number(d.field(QStringLiteral("bib")).toLongLong());
            lists << entries;
            log << QStringLiteral("data %1").arg(docs.size());
        };
        h.onError = [this](const CloudError& e) {
            errors << e;
            log << QStringLiteral("error ") + e.text;
        };
        h.onFinished = [this] { log << QStringLiteral("finished"); };
        h.onCurrent = [this] { log << QStringLiteral("current"); };
        h.onInterrupted = [this](const CloudError& e) {
            log << QStringLiteral("interrupted ") + e.text;
        };
        return h;
    }
    int currents() const { return int(log.count(QStringLiteral("current"))); }
    QStringList last() const { return lists.isEmpty() ? QStringList() : lists.last(); }
};

QStringList ids(const QStringList& entries)
{
    QStringList out;
    for (const QString& e : entries)
        out << e.section(u'=', 0, 0);
    return out;
}

QJsonObject record(qint64 bib)
{
    return LocalCloud::timeRecord(bib, bib, 1, 360000000 + bib);
}

// A subscriber as the live relay uses the stream: it never keeps the list, only names and the
// list's length as the changes tell it, and takes each appended document it has not taken yet.
struct Taker {
    QSet<QString> taken;
    QStringList order;  // ids in the order taken
    QSet<QString> held; // names in the list as the changes tell it
    qsizetype known = 0;
    int currents = 0;
    int interruptions = 0;
    QStringList faults;

    FollowHandlers handlers()
    {
        FollowHandlers h;
        h.onData = [this](const DocumentList& docs, const FollowChange& change) {
            if (change.restarted) {
                known = 0;
                held.clear();
            }
            for (const QString& name : change.removed)
                if (!held.remove(name))
                    faults << QStringLiteral("removed what it did not hold: ") + name;
            known -= change.removed.size();
            if (change.appendedFrom != known)
                faults << QStringLiteral("appended from %1, known %2")
                              .arg(change.appendedFrom)
                              .arg(known);
            for (qsizetype i = change.appendedFrom; i < docs.size(); ++i) {
                const QString& name = docs.at(i).name();
                if (held.contains(name))
                    faults << QStringLiteral("appended twice: ") + name;
                held.insert(name);
                if (!taken.contains(name)) {
                    taken.insert(name);
                    order << idOf(name);
                }
            }
            known = docs.size();
        };
        h.onCurrent = [this] { ++currents; };
        h.onInterrupted = [this](const CloudError&) { ++interruptions; };
        h.onError = [this](const CloudError& e) { faults << QStringLiteral("error ") + e.text; };
        return h;
    }
};

} // namespace

class TestFirestoreFollow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void listenMessageSequence();
    void replayAppendChangeDelete();
    void emptySessionStartsWithFirstRecord();
    void subscribersShareOneListen();
    void survivesCutConnections();
    void survivesEmulatorRestart();
    void subscriberTakesEachDocumentOnce();
    void fiveErrorsInARowEndTheStream_data();
    void fiveErrorsInARowEndTheStream();
    void replayOf20000GrowsOneListInPlace();
    void cancelFromInsideAHandler_data();
    void cancelFromInsideAHandler();
    void destroyedWhileCallsRun();

private:
    LocalCloud m_cloud;
    LocalCloud::Account m_alice;
    LocalCloud::Account m_bob;
    MemoryTokenStore m_store;
    std::unique_ptr<FirebaseAuth> m_auth;
    std::unique_ptr<Firestore> m_db;
    int m_session = 0;

    QString newSession(const LocalCloud::Account& who)
    {
        return Database::reference({QStringLiteral("timing_sessions"), who.localId,
                                    QStringLiteral("session_data_%1").arg(++m_session)});
    }
    QString idToken()
    {
        const auto t =
            await<Result<QString>>([&](QObject* ctx, std::function<void(Result<QString>)> done) {
                m_auth->idToken(ctx, done);
            });
        return t && t->ok() ? t->value() : QString();
    }
    // A database side whose connection runs through `proxy`.
    std::unique_ptr<Firestore> throughProxy(const LoopbackProxy& proxy)
    {
        ScopedEnv env("FIRESTORE_EMULATOR_HOST", proxy.host().toUtf8());
        auto db = std::make_unique<Firestore>(LocalCloud::projectId, *m_auth);
        // After a cut the emulator sometimes acknowledges the new listen and then stays silent.
        db->setStallTimeout(std::chrono::seconds(5));
        return db;
    }
};

void TestFirestoreFollow::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_alice = m_cloud.createAccount(QStringLiteral("alice@mivo.test"), password);
    m_bob = m_cloud.createAccount(QStringLiteral("bob@mivo.test"), password);
    QVERIFY(!m_alice.localId.isEmpty() && !m_bob.localId.isEmpty());
    m_auth = std::make_unique<FirebaseAuth>(LocalCloud::apiKey, m_store);
    m_db = std::make_unique<Firestore>(LocalCloud::projectId, *m_auth);
    m_db->setBackoff({std::chrono::milliseconds(0), 1.5, std::chrono::milliseconds(0), 0});
    const auto failure = await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
        m_auth->signIn(m_alice.email, password, ctx, done);
    });
    QVERIFY(failure && !failure->has_value());
}

void TestFirestoreFollow::cleanupTestCase()
{
    m_db.reset();
    m_auth.reset();
}

// What the emulator's Listen really sends, recorded at the gRPC level. The follow stream is
// built on this: every write is answered by a RESET and the whole result again, deletes included,
// and a resumed listen starts with a RESET and the whole result too.
void TestFirestoreFollow::listenMessageSequence()
{
    namespace ga = grpcadapter;
    const QString path = newSession(m_alice);
    QVERIFY(m_cloud.writeDocument(path, "a", record(1)));
    QVERIFY(m_cloud.writeDocument(path, "b", record(2)));

    QObject receiver;
    auto mailbox = std::make_shared<ga::Mailbox>(&receiver);
    const auto closeMailbox = qScopeGuard([&] { mailbox->close(); });
    auto channel = std::make_shared<ga::Channel>(m_cloud.firestoreHost().toStdString(), false);
    auto calls = std::make_shared<ga::Calls>();
    // The channel is let go here, after its calls (see Calls).
    const auto waitForCalls = qScopeGuard([&] {
        calls->cancelAll();
        QVERIFY(calls->waitIdle(std::chrono::seconds(30)));
    });
    const std::string database = m_db->databaseName().toStdString();
    QStringList log;
    std::string lastToken;
    bool done = false;

    auto open = [&](const std::string& resumeToken) {
        ga::v1::ListenRequest request;
        request.set_database(database);
        auto* target = request.mutable_add_target();
        target->set_target_id(1);
        target->mutable_query()->set_parent(database + "/documents/" +
                                            path.section(u'/', 0, -2).toStdString());
        target->mutable_query()->mutable_structured_query()->add_from()->set_collection_id(
            path.section(u'/', -1).toStdString());
        if (!resumeToken.empty())
            target->set_resume_token(resumeToken);
        auto context = ga::makeContext({idToken().toStdString(), database}, 0);
        done = false;
        ga::startListen(
            calls, channel, context, std::move(request),
            {[mailbox, &log, &lastToken](ga::v1::ListenResponse& r) {
                 QString line;
                 std::string token;
                 if (r.has_target_change()) {
                     static const char* kinds[] = {"NO_CHANGE", "ADD", "REMOVE", "CURRENT",
                                                   "RESET"};
                     const auto& tc = r.target_change();
                     line = QString::fromLatin1(kinds[tc.target_change_type()]);
                     if (tc.target_ids().empty())
                         line += QStringLiteral(" all");
                     if (!tc.resume_token().empty())
                         line += QStringLiteral(" token");
                     token = tc.resume_token();
                 } else if (r.has_document_change()) {
                     line = QStringLiteral("CHANGE ") +
                            idOf(QString::fromStdString(r.document_change().document().name()));
                 } else if (r.has_document_delete()) {
                     line = QStringLiteral("DELETE ") +
                            idOf(QString::fromStdString(r.document_delete().document()));
                 } else if (r.has_document_remove()) {
                     line = QStringLiteral("REMOVE_DOC ") +
                            idOf(QString::fromStdString(r.document_remove().document()));
                 } else if (r.has_filter()) {
                     line = QStringLiteral("FILTER %1").arg(r.filter().count());
                 }
                 mailbox->post([&log, &lastToken, line, token] {
                     log << line;
                     if (!token.empty())
                         lastToken = token;
                 });
             },
             [mailbox, &done](const grpc::Status&) { mailbox->post([&done] { done = true; }); }});
        return context;
    };
    auto snapshots = [&log] { return log.count(QStringLiteral("NO_CHANGE all token")); };

    auto context = open({});
    QTRY_COMPARE_WITH_TIMEOUT(snapshots(), 1, waitMs);
    QVERIFY(m_cloud.writeDocument(path, "c", record(3)));
    QTRY_COMPARE_WITH_TIMEOUT(snapshots(), 2, waitMs);
    QVERIFY(m_cloud.deleteDocument(path + QStringLiteral("/a")));
    QTRY_COMPARE_WITH_TIMEOUT(snapshots(), 3, waitMs);
    context->TryCancel();
    QTRY_VERIFY_WITH_TIMEOUT(done, waitMs);

    const QStringList expected{
        // opened over a, b
        "ADD", "CHANGE a", "CHANGE b", "CURRENT token", "NO_CHANGE all token",
        // c written
        "RESET token", "CHANGE a", "CHANGE b", "CHANGE c", "CURRENT token", "NO_CHANGE all token",
        // a deleted: no delete message, a is just not sent again
        "RESET token", "CHANGE b", "CHANGE c", "CURRENT token", "NO_CHANGE all token"};
    QCOMPARE(log, expected);

    // Reopened with the last resume token.
    log.clear();
    context = open(lastToken);
    QTRY_COMPARE_WITH_TIMEOUT(snapshots(), 1, waitMs);
    context->TryCancel();
    QTRY_VERIFY_WITH_TIMEOUT(done, waitMs);
    QCOMPARE(log, (QStringList{"ADD", "RESET token", "CHANGE b", "CHANGE c", "CURRENT token",
                               "NO_CHANGE all token"}));
}

void TestFirestoreFollow::replayAppendChangeDelete()
{
    const QString path = newSession(m_alice);
    for (int i = 0; i < 5; ++i)
        QVERIFY(m_cloud.writeDocument(path, QStringLiteral("r%1").arg(i), record(i)));

    Recorder rec;
    auto sub = m_db->follow(path, rec.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 5, waitMs);
    const QStringList five{"r0=0", "r1=1", "r2=2", "r3=3", "r4=4"};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(rec.lists[i], five.mid(0, i + 1));

    // A new document goes at the end.
    QVERIFY(m_cloud.writeDocument(path, "a-new", record(5)));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 6, waitMs);
    QCOMPARE(rec.last(), five + QStringList{"a-new=5"});

    // A change stays where it was. One event each: nothing sent again unchanged shows up.
    QVERIFY(m_cloud.writeDocument(path, "r2", record(22)));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 7, waitMs);
    QCOMPARE(rec.last(), (QStringList{"r0=0", "r1=1", "r2=22", "r3=3", "r4=4", "a-new=5"}));

    // A deleted one disappears, the others keep their order.
    QVERIFY(m_cloud.deleteDocument(path + QStringLiteral("/r1")));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 8, waitMs);
    QCOMPARE(rec.last(), (QStringList{"r0=0", "r2=22", "r3=3", "r4=4", "a-new=5"}));

    QVERIFY(m_cloud.writeDocument(path, "r1", record(11)));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 9, waitMs);
    QCOMPARE(rec.last(), (QStringList{"r0=0", "r2=22", "r3=3", "r4=4", "a-new=5", "r1=11"}));
    QVERIFY(rec.errors.isEmpty());
    // The changes alone told the list all along; the first sync ended current.
    QVERIFY2(rec.mismatches.isEmpty(), qPrintable(rec.mismatches.join(u'\n')));
    QCOMPARE(rec.restarts, 1);
    QCOMPARE(rec.log.indexOf(QStringLiteral("current")), 5);

    // After cancel, no handler runs.
    sub.reset();
    QVERIFY(m_cloud.writeDocument(path, "late", record(6)));
    Recorder probe;
    auto probeSub = m_db->follow(path, probe.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(probe.last().size(), 7, waitMs);
    QCOMPARE(rec.lists.size(), 9);
}

void TestFirestoreFollow::emptySessionStartsWithFirstRecord()
{
    const QString path = newSession(m_alice);
    Recorder rec;
    auto sub = m_db->follow(path, rec.handlers());
    // An empty collection has no list to tell, but the listen says when it has caught up.
    QTRY_COMPARE_WITH_TIMEOUT(rec.currents(), 1, waitMs);
    QVERIFY(rec.lists.isEmpty());
    // Let the listen settle on the empty collection: another listen that opens later is answered
    // after it.
    const QString other = newSession(m_alice);
    QVERIFY(m_cloud.writeDocument(other, "x", record(1)));
    Recorder otherRec;
    auto otherSub = m_db->follow(other, otherRec.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(otherRec.lists.size(), 1, waitMs);

    QVERIFY(m_cloud.writeDocument(path, "first", record(1)));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 1, waitMs);
    QCOMPARE(rec.lists.first(), QStringList{"first=1"});
    QCOMPARE(rec.restarts, 1);
    QVERIFY2(rec.mismatches.isEmpty(), qPrintable(rec.mismatches.join(u'\n')));
}

void TestFirestoreFollow::subscribersShareOneListen()
{
    const QString path = newSession(m_alice);
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_cloud.writeDocument(path, QStringLiteral("r%1").arg(i), record(i)));

    Recorder first;
    auto firstSub = m_db->follow(path, first.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(first.lists.size(), 3, waitMs);

    // A subscriber joining the running listen gets the whole current list at once.
    Recorder second;
    auto secondSub = m_db->follow(path, second.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(second.lists.size(), 1, waitMs);
    QCOMPARE(second.lists.first(), first.last());
    // ... as its first list, and then that the listen is current.
    QCOMPARE(second.restarts, 1);
    QTRY_COMPARE_WITH_TIMEOUT(second.log.mid(0, 2), (QStringList{"data 3", "current"}), waitMs);

    QVERIFY(m_cloud.writeDocument(path, "r3", record(3)));
    QTRY_COMPARE_WITH_TIMEOUT(second.lists.size(), 2, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(first.lists.size(), 4, waitMs);
    QCOMPARE(first.last(), second.last());

    // Cancelling one leaves the other running.
    firstSub->cancel();
    QVERIFY(m_cloud.writeDocument(path, "r4", record(4)));
    QTRY_COMPARE_WITH_TIMEOUT(second.lists.size(), 3, waitMs);
    QCOMPARE(ids(second.last()), (QStringList{"r0", "r1", "r2", "r3", "r4"}));
    QCOMPARE(first.lists.size(), 4);
    QVERIFY2(first.mismatches.isEmpty(), qPrintable(first.mismatches.join(u'\n')));
    QVERIFY2(second.mismatches.isEmpty(), qPrintable(second.mismatches.join(u'\n')));

    // Once the last one is gone the listen is dropped. A new listen goes on from the position
    // the old one left; its subscriber's first list is the one brought up to date by the
    // service, without what was deleted meanwhile.
    secondSub.reset();
    QVERIFY(m_cloud.deleteDocument(path + QStringLiteral("/r1")));
    Recorder third;
    auto thirdSub = m_db->follow(path, third.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(third.lists.size(), 1, waitMs);
    QCOMPARE(ids(third.last()), (QStringList{"r0", "r2", "r3", "r4"}));
    QCOMPARE(third.restarts, 1);
    QVERIFY(m_cloud.writeDocument(path, "r5", record(5)));
    QTRY_COMPARE_WITH_TIMEOUT(third.lists.size(), 2, waitMs);
    QCOMPARE(ids(third.last()), (QStringList{"r0", "r2", "r3", "r4", "r5"}));
    QVERIFY2(third.mismatches.isEmpty(), qPrintable(third.mismatches.join(u'\n')));
    QCOMPARE(second.lists.size(), 3);
}

// Connections cut under the stream: it reopens with its map and resume token, so nothing is
// lost, repeated or reordered.
void TestFirestoreFollow::survivesCutConnections()
{
    LoopbackProxy proxy(m_cloud.firestoreHost());
    QVERIFY(proxy.listen());
    auto db = throughProxy(proxy);
    db->setBackoff({std::chrono::milliseconds(0), 1.5, std::chrono::milliseconds(0), 0});

    const QString path = newSession(m_alice);
    for (int i = 0; i < 5; ++i)
        QVERIFY(m_cloud.writeDocument(path, QStringLiteral("r%1").arg(i), record(i)));
    Recorder rec;
    auto sub = db->follow(path, rec.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 5, waitMs);

    QStringList expected = rec.last();
    for (int round = 0; round < 3; ++round) {
        const int accepted = proxy.acceptedCount();
        proxy.cutConnections();
        // The stream connects again by itself before anything new is written.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.acceptedCount() > accepted, waitMs);
        const QString id = QStringLiteral("n%1").arg(round);
        QVERIFY(m_cloud.writeDocument(path, id, record(10 + round)));
        expected << id + QStringLiteral("=%1").arg(10 + round);
        QTRY_COMPARE_WITH_TIMEOUT(rec.last(), expected, waitMs);
    }
    // One event per new document and nothing else.
    QCOMPARE(rec.lists.size(), 8);
    QVERIFY(rec.errors.isEmpty());
    QVERIFY2(rec.mismatches.isEmpty(), qPrintable(rec.mismatches.join(u'\n')));
    QCOMPARE(rec.restarts, 1);
    // Each cut was told, and each reopen caught up again.
    QVERIFY(rec.log.filter(QRegularExpression("^interrupted ")).size() >= 3);
    QVERIFY(rec.currents() >= 4);
    QVERIFY(!rec.log.contains(QStringLiteral("finished")));
}

// The emulator stopped and started again on its port (its data is gone with it and written
// again): the stream comes back by itself.
void TestFirestoreFollow::survivesEmulatorRestart()
{
    auto db = std::make_unique<Firestore>(LocalCloud::projectId, *m_auth);
    db->setBackoff({std::chrono::milliseconds(2000), 2.0, std::chrono::milliseconds(8000), 0});
    const QString path = newSession(m_alice);
    for (int i = 0; i < 5; ++i)
        QVERIFY(m_cloud.writeDocument(path, QStringLiteral("r%1").arg(i), record(i)));
    Recorder rec;
    auto sub = db->follow(path, rec.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 5, waitMs);

    m_cloud.stopFirestore();
    QVERIFY(m_cloud.startFirestore());
    for (int i = 0; i < 5; ++i)
        QVERIFY(m_cloud.writeDocument(path, QStringLiteral("r%1").arg(i), record(i)));
    QVERIFY(m_cloud.writeDocument(path, "n", record(9)));

    QTRY_COMPARE_WITH_TIMEOUT(rec.last(),
                              (QStringList{"r0=0", "r1=1", "r2=2", "r3=3", "r4=4", "n=9"}), waitMs);
    QVERIFY(rec.errors.isEmpty());
    QVERIFY(!rec.log.contains(QStringLiteral("finished")));
}

// Through appends, a removal, a new subscription and a restart of the emulator, a subscriber
// that keeps only names and a length takes every document once, and learns when the listen has
// caught up, an empty collection included.
void TestFirestoreFollow::subscriberTakesEachDocumentOnce()
{
    auto db = std::make_unique<Firestore>(LocalCloud::projectId, *m_auth);
    db->setBackoff({std::chrono::milliseconds(2000), 2.0, std::chrono::milliseconds(8000), 0});
    const QString path = newSession(m_alice);
    Taker taker;
    auto sub = db->follow(path, taker.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(taker.currents, 1, waitMs);
    QCOMPARE(taker.known, 0);

    QStringList expected;
    auto write = [&](const QString& id, int bib) {
        QVERIFY(m_cloud.writeDocument(path, id, record(bib)));
        if (!expected.contains(id))
            expected << id;
    };
    for (int i = 0; i < 3; ++i) {
        write(QStringLiteral("r%1").arg(i), i);
        QTRY_COMPARE_WITH_TIMEOUT(taker.order, expected, waitMs);
    }
    QVERIFY(m_cloud.deleteDocument(path + QStringLiteral("/r1")));
    QTRY_COMPARE_WITH_TIMEOUT(taker.known, 2, waitMs);
    write(QStringLiteral("r3"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(taker.order, expected, waitMs);

    // A new subscription starts the list over; nothing is taken twice.
    sub.reset();
    const int currentsBefore = taker.currents;
    sub = db->follow(path, taker.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(taker.currents, currentsBefore + 1, waitMs);
    QCOMPARE(taker.known, 3);
    write(QStringLiteral("r4"), 4);
    QTRY_COMPARE_WITH_TIMEOUT(taker.order, expected, waitMs);

    // The emulator stopped and started again loses its data; it is written again with one more.
    const int currentsBeforeRestart = taker.currents;
    m_cloud.stopFirestore();
    QVERIFY(m_cloud.startFirestore());
    // Written once the listen is back: the emulator can miss a write made while a listen is
    // being set up (seen rarely, on a busy machine).
    QTRY_VERIFY_WITH_TIMEOUT(taker.currents > currentsBeforeRestart, waitMs);
    for (const int i : {0, 2, 3, 4, 5})
        write(QStringLiteral("r%1").arg(i), i);
    QTRY_COMPARE_WITH_TIMEOUT(taker.order, expected, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(taker.known, 5, waitMs);
    QVERIFY(taker.interruptions >= 1);
    QVERIFY(taker.currents > currentsBeforeRestart);

    QCOMPARE(taker.order, (QStringList{"r0", "r1", "r2", "r3", "r4", "r5"}));
    QVERIFY2(taker.faults.isEmpty(), qPrintable(taker.faults.join(u'\n')));
}

void TestFirestoreFollow::fiveErrorsInARowEndTheStream_data()
{
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<QString>("error");
    QTest::newRow("refused by the rules") << false << "PERMISSION_DENIED";
    QTest::newRow("service unreachable") << true << "UNAVAILABLE";
}

void TestFirestoreFollow::fiveErrorsInARowEndTheStream()
{
    QFETCH(bool, unreachable);
    QFETCH(QString, error);

    LoopbackProxy proxy(m_cloud.firestoreHost());
    QVERIFY(proxy.listen());
    auto db = throughProxy(proxy);
    db->setBackoff({std::chrono::milliseconds(0), 1.5, std::chrono::milliseconds(0), 0});

    // Alice may not read Bob's session; the unreachable case reads her own until it is cut off.
    const QString path = newSession(unreachable ? m_alice : m_bob);
    QVERIFY(m_cloud.writeDocument(path, "r0", record(0)));
    Recorder rec;
    auto sub = db->follow(path, rec.handlers());
    if (unreachable) {
        QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 1, waitMs);
        proxy.close();
    }

    QTRY_VERIFY_WITH_TIMEOUT(rec.log.contains(QStringLiteral("finished")), waitMs);
    QCOMPARE(rec.errors.size(), 5);
    for (const CloudError& e : rec.errors)
        QVERIFY2(e.text.startsWith(error), qPrintable(e.text));
    // All five errors, then the end, and nothing after it.
    QCOMPARE(rec.log.mid(rec.log.size() - 6, 5).filter(QRegularExpression("^error ")).size(), 5);
    QCOMPARE(rec.log.last(), QStringLiteral("finished"));
    // The four failures before the last were told as interruptions while the stream reopened.
    QCOMPARE(rec.log.mid(rec.log.size() - 10, 4).filter(QRegularExpression("^interrupted ")).size(),
             4);
    QCOMPARE(rec.lists.size(), unreachable ? 1 : 0);

    // A later follow of the same path starts a new listen.
    if (unreachable) {
        QVERIFY(proxy.listen());
        const qsizetype logged = rec.log.size();
        Recorder again;
        auto againSub = db->follow(path, again.handlers());
        QTRY_COMPARE_WITH_TIMEOUT(again.lists.size(), 1, waitMs);
        QCOMPARE(rec.log.size(), logged);
    }
}

// Every event hands out the same list object, grown in place: 20,000 documents replay as 20,000
// events of sizes 1..20,000 while the list's storage moves only when it grows geometrically.
void TestFirestoreFollow::replayOf20000GrowsOneListInPlace()
{
    constexpr int count = 20000;
    const QString path = newSession(m_alice);
    QList<QJsonObject> records;
    for (int i = 0; i < count; ++i)
        records << record(i);
    QVERIFY(m_cloud.writeDocuments(path, records));

    Recorder rec;
    rec.sizesOnly = true;
    auto sub = m_db->follow(path, rec.handlers());
    QTRY_VERIFY_WITH_TIMEOUT(!rec.sizes.isEmpty() && rec.sizes.last() == count, 300000);
    QCOMPARE(rec.sizes.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(rec.sizes[i], qsizetype(i + 1));
    QCOMPARE(rec.listObjects.size(), 1);
    QVERIFY2(rec.storages.size() < 64, qPrintable(QString::number(rec.storages.size())));
}

// A handler may cancel its own subscription or another one, while the list is delivered or
// while the stream ends with its errors: a cancelled subscription is not called again, even in
// the middle of that event, and the others still get it.
void TestFirestoreFollow::cancelFromInsideAHandler_data()
{
    QTest::addColumn<bool>("own");
    QTest::addColumn<bool>("ending");
    QTest::newRow("own, while delivering") << true << false;
    QTest::newRow("another, while delivering") << false << false;
    QTest::newRow("own, while ending") << true << true;
    QTest::newRow("another, while ending") << false << true;
}

void TestFirestoreFollow::cancelFromInsideAHandler()
{
    QFETCH(bool, own);
    QFETCH(bool, ending);

    // Alice may not read Bob's session: that stream ends after five refusals.
    const QString path = newSession(ending ? m_bob : m_alice);
    if (!ending)
        for (int i = 0; i < 3; ++i)
            QVERIFY(m_cloud.writeDocument(path, QStringLiteral("r%1").arg(i), record(i)));

    // The second subscriber's owner, freed when the first one cancels it.
    struct Owner {
        std::unique_ptr<Subscription> sub;
    };
    auto second = std::make_unique<Owner>();
    auto secondCalls = std::make_shared<int>(0);
    int secondCallsAtCancel = -1;

    std::unique_ptr<Subscription> first;
    int firstCalls = 0;
    auto act = [&] {
        if (firstCalls++ > 0)
            return;
        if (own) {
            first.reset(); // destroys the running handler's subscription
        } else {
            secondCallsAtCancel = *secondCalls;
            second.reset();
        }
    };
    FollowHandlers firstHandlers;
    firstHandlers.onData = [&](const DocumentList&, const FollowChange&) { act(); };
    firstHandlers.onError = [&](const CloudError&) { act(); };
    firstHandlers.onFinished = [&] { ++firstCalls; };
    first = m_db->follow(path, firstHandlers);

    FollowHandlers secondHandlers;
    secondHandlers.onData = [secondCalls](const DocumentList&, const FollowChange&) {
        ++*secondCalls;
    };
    secondHandlers.onError = [secondCalls](const CloudError&) { ++*secondCalls; };
    secondHandlers.onFinished = [secondCalls] { ++*secondCalls; };
    second->sub = m_db->follow(path, secondHandlers);

    Recorder witness;
    auto witnessSub = m_db->follow(path, witness.handlers());
    if (ending)
        QTRY_VERIFY_WITH_TIMEOUT(witness.log.contains(QStringLiteral("finished")), waitMs);
    else
        QTRY_COMPARE_WITH_TIMEOUT(witness.lists.size(), 3, waitMs);

    const int everything = ending ? 6 : 3; // five errors and the end, or three lists
    if (own) {
        QVERIFY(!first);
        QCOMPARE(firstCalls, 1);
        QCOMPARE(*secondCalls, everything);
    } else {
        QVERIFY(!second);
        QCOMPARE(firstCalls, everything);
        QCOMPARE(*secondCalls, secondCallsAtCancel);
    }
    QCOMPARE(witness.errors.size(), ending ? 5 : 0);
}

// Destroying the database side while a listen and a list are in flight ends them without any
// handler running, and leaves gRPC working for the next client.
void TestFirestoreFollow::destroyedWhileCallsRun()
{
    const QString path = newSession(m_alice);
    QVERIFY(m_cloud.writeDocument(path, "r0", record(0)));
    int callbacks = 0;
    for (int round = 0; round < 3; ++round) {
        auto db = std::make_unique<Firestore>(LocalCloud::projectId, *m_auth);
        Recorder rec;
        auto sub = db->follow(path, rec.handlers());
        QTRY_COMPARE_WITH_TIMEOUT(rec.lists.size(), 1, waitMs);
        QObject context;
        db->list(path, 10, &context, [&](Result<DocumentList>) { ++callbacks; });
        auto sub2 = db->follow(newSession(m_alice),
                               {[&](const DocumentList&, const FollowChange&) { ++callbacks; },
                                [&](const CloudError&) { ++callbacks; }, [&] { ++callbacks; }});
        db.reset();
        sub.reset();
        sub2.reset();
        QTest::qWait(200);
        QCOMPARE(rec.lists.size(), 1);
        QVERIFY(rec.log.filter(QStringLiteral("error")).isEmpty());
    }
    QCOMPARE(callbacks, 0);

    // The shared client still works.
    Recorder after;
    auto sub = m_db->follow(path, after.handlers());
    QTRY_COMPARE_WITH_TIMEOUT(after.lists.size(), 1, waitMs);
}

QTEST_GUILESS_MAIN(TestFirestoreFollow)
#include "tst_firestorefollow.moc"
