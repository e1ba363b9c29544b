// Firestore's list, delete and value decoding against the local emulators.

#include "cloudtesthelpers.h"
#include "firebaseauth.h"
#include "firestore.h"
#include "localcloud.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

using namespace mivo::cloud;
using namespace mivo::cloud::test;
using mivo::testsupport::LocalCloud;

namespace
{

// Runs Firestore's list and delete calls as two signed-in operators and checks the results against
// what the emulator itself reports. Documents are written through LocalCloud, read back through
// the client, and compared by name, count and field value. Each operator has a token store, an
// auth client and a database client built on each other in that order. Written documents stay in
// the emulator for the whole run, so tests keep apart by session number, and where two share one,
// the order of the test slots matters.
const QString password = QStringLiteral("secret-pass-1");

// A signed-in operator with both sides of the client.
struct Operator {
    LocalCloud::Account account;
    // auth works on this store and db on auth, so the order of these members matters: they are
    // destroyed in reverse, db first and the store last.
    MemoryTokenStore store;
    std::unique_ptr<FirebaseAuth> auth;
    std::unique_ptr<Firestore> db;

    // Gives timing_sessions/<localId>/session_data_<number>, so the same number names a different
    // collection for each operator.
    QString session(int number) const
    {
        return Database::reference({QStringLiteral("timing_sessions"), account.localId,
                                    QStringLiteral("session_data_%1").arg(number)});
    }
};

// Empty when no answer came. Inside TestFirestore the test slot of the same name hides this
// function, so callers there write ::list.
std::optional<Result<DocumentList>> list(Database& db, const QString& path, int pageSize)
{
    return await<Result<DocumentList>>(
        [&](QObject* ctx, std::function<void(Result<DocumentList>)> done) {
            db.list(path, pageSize, ctx, done);
        });
}

// The outer optional is empty when no answer came, the inner Failure is empty when the document
// was deleted.
std::optional<Failure> remove(Database& db, const QString& name)
{
    return await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
        db.deleteDocument(name, ctx, done);
    });
}

// Numbers start at 1 while the last argument starts at its base: a count of 3 gives 1, 2, 3 with
// 360000000, 360000001, 360000002.
QList<QJsonObject> records(int count)
{
    QList<QJsonObject> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i)
        out << LocalCloud::timeRecord(i + 1, i + 1, 1, 360000000 + i);
    return out;
}

} // namespace

// The slots run in the order declared and share one emulator and its data.
// largeDocumentsPastTheChannelDefault has to stay ahead of decoding, because both use Alice's
// session 20 and the first one counts what is in it.
class TestFirestore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void list_data();
    void list();
    void largeDocumentsPastTheChannelDefault_data();
    void largeDocumentsPastTheChannelDefault();
    void listErrorsReachTheCaller_data();
    void listErrorsReachTheCaller();
    void deleteDocument();
    void decoding_data();
    void decoding();

private:
    LocalCloud m_cloud;
    Operator m_alice;
    Operator m_bob;
    // Paths already filled, so that the rows of a data-driven test that share a session fill it
    // once.
    QSet<QString> m_seeded;

    void signIn(Operator& op, const QString& email);
};

void TestFirestore::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    signIn(m_alice, QStringLiteral("alice@mivo.test"));
    signIn(m_bob, QStringLiteral("bob@mivo.test"));
}

// The database client goes before the auth client it was built on.
void TestFirestore::cleanupTestCase()
{
    for (Operator* op : {&m_alice, &m_bob}) {
        op->db.reset();
        op->auth.reset();
    }
}

// The auth client must exist before the database client, which takes a reference to it. A failed
// check returns from this helper alone, but it counts as a failure of initTestCase, after which
// QtTest runs none of the tests.
void TestFirestore::signIn(Operator& op, const QString& email)
{
    op.account = m_cloud.createAccount(email, password);
    QVERIFY(!op.account.localId.isEmpty());
    op.auth = std::make_unique<FirebaseAuth>(LocalCloud::apiKey, op.store);
    op.db = std::make_unique<Firestore>(LocalCloud::projectId, *op.auth);
    const auto failure = await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
        op.auth->signIn(email, password, ctx, done);
    });
    QVERIFY(failure && !failure->has_value());
}

// A list call gives one page, so the expected count is the smaller of the stored count and the
// page size: 3 stored with size 1 gives 1, and 1500 stored with the default gives 1024. Rows with
// the same session must name the same stored count, since the first of them fills it.
void TestFirestore::list_data()
{
    QTest::addColumn<int>("session");
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<int>("expected");

    // Nothing writes to Alice's session 1, so the collection does not exist there, and listing it
    // must give an empty list and no error.
    QTest::newRow("empty, page size 1") << 1 << 0 << 1 << 0;
    QTest::newRow("filled, page size 1") << 2 << 3 << 1 << 1;
    QTest::newRow("filled, default page") << 2 << 3 << Database::defaultPageSize << 3;
    QTest::newRow("1500, default page") << 3 << 1500 << Database::defaultPageSize << 1024;
    QTest::newRow("1500, page size 512") << 3 << 1500 << 512 << 512;
    QTest::newRow("1500, page size 0 means default") << 3 << 1500 << 0 << 1024;
}

void TestFirestore::list()
{
    QFETCH(int, session);
    QFETCH(int, stored);
    QFETCH(int, pageSize);
    QFETCH(int, expected);

    const QString path = m_alice.session(session);
    // Writing again would add documents. Session 2 would then hold 6, and the row with the default
    // page would get 6 where it expects 3.
    if (stored > 0 && !m_seeded.contains(path)) {
        QVERIFY(m_cloud.writeDocuments(path, records(stored)));
        m_seeded.insert(path);
    }

    const auto result = ::list(*m_alice.db, path, pageSize);
    QVERIFY(result);
    QVERIFY2(result->ok(), qPrintable(errorOf(*result)));
    const DocumentList& docs = result->value();
    QCOMPARE(docs.size(), expected);

    // Names are full resource names of documents that are really there, each listed once.
    const QString prefix = m_alice.db->databaseName() + QStringLiteral("/documents/") + path + u'/';
    QSet<QString> present; // ids of the documents there
    // Asked from the emulator helper and not from the client under test, so the two views can be
    // compared.
    for (const QString& p : m_cloud.documentPaths(path))
        present.insert(p.section(u'/', -1));
    QSet<QString> seen;
    for (const Document& d : docs) {
        QVERIFY2(d.name().startsWith(prefix), qPrintable(d.name()));
        // What follows the prefix must be the bare id, which is why present holds the last path
        // section alone.
        QVERIFY2(present.contains(d.name().mid(prefix.size())), qPrintable(d.name()));
        QVERIFY(!seen.contains(d.name()));
        seen.insert(d.name());
        QCOMPARE(d.field(QStringLiteral("msgCmd")).toLongLong(), 0);
        // records() starts counting at 1, while a field that was lost on the way would read as 0.
        QVERIFY(d.field(QStringLiteral("bib")).toLongLong() >= 1);
    }
}

// Records of nearly 1 MiB each, more than gRPC's default 4 MiB in one page. The channel takes a
// full page; one that takes less (here the old default) asks again for smaller pages until they
// fit, and gives up only when a single document does not.
void TestFirestore::largeDocumentsPastTheChannelDefault_data()
{
    QTest::addColumn<int>("receiveLimit"); // 0: the client's own
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<int>("expected");     // -1: refused
    constexpr int mib = 1024 * 1024;
    // Twelve documents of about 1 MB make a page of some 12 MB, which the client's own limit has
    // to take.
    QTest::newRow("the client's limit, default page") << 0 << Database::defaultPageSize << 12;
    QTest::newRow("4 MiB, default page: halved until it fits")
        << 4 * mib << Database::defaultPageSize << 12;
    // Five documents hold at least 5,000,000 bytes and 4 MiB is 4,194,304, so they cannot come in
    // one answer. The caller still gets all five.
    QTest::newRow("4 MiB, page of 5") << 4 * mib << 5 << 5;
    QTest::newRow("4 MiB, page of 1") << 4 * mib << 1 << 1;
    // Half a MiB is 524,288 bytes, less than any one of the documents, so even a page of one does
    // not fit.
    QTest::newRow("a single document past the limit") << mib / 2 << Database::defaultPageSize
                                                      << -1;
}

void TestFirestore::largeDocumentsPastTheChannelDefault()
{
    QFETCH(int, receiveLimit);
    QFETCH(int, pageSize);
    QFETCH(int, expected);
    constexpr int count = 12;
    // Just under Firestore's document limit of 1 MiB, 1,048,576 bytes, which leaves room for the
    // other fields.
    constexpr qsizetype blobSize = 1000 * 1000;

    const QString path = m_alice.session(20);
    if (!m_seeded.contains(path)) {
        for (int i = 0; i < count; ++i) {
            QJsonObject fields = LocalCloud::timeRecord(i + 1, i + 1, 1, 360000000 + i);
            // Each document gets a blob of its own letter, 'a' for bib 1 up to 'l' for bib 12, so
            // that the check below can tell whether blob and bib belong together.
            fields.insert(QStringLiteral("blob"),
                          QJsonObject{{QStringLiteral("stringValue"),
                                       QString(blobSize, QLatin1Char('a' + i))}});
            QVERIFY(m_cloud.writeDocuments(path, {fields})); // one per commit: each near 1 MiB
        }
        m_seeded.insert(path);
    }

    // A client of its own, because the receive limit must not carry over to m_alice.db. It shares
    // her sign-in.
    Firestore db(LocalCloud::projectId, *m_alice.auth);
    if (receiveLimit > 0)
        db.setMaxReceiveBytes(receiveLimit);
    const auto result = ::list(db, path, pageSize);
    QVERIFY(result);
    // The error must come through as such, not as an empty or shortened list.
    if (expected < 0) {
        QVERIFY(!result->ok());
        QVERIFY2(result->error().text.startsWith(u"RESOURCE_EXHAUSTED"), qPrintable(errorOf(*result)));
        return;
    }
    QVERIFY2(result->ok(), qPrintable(errorOf(*result)));
    QCOMPARE(result->value().size(), expected);
    QSet<QString> names;
    for (const Document& d : result->value()) {
        names.insert(d.name());
        const QString blob = d.field(QStringLiteral("blob")).toString();
        QCOMPARE(blob.size(), blobSize);
        const qint64 bib = d.field(QStringLiteral("bib")).toLongLong();
        // bib 3 must come with a blob of 'c': a document put together from two others would show
        // here.
        QCOMPARE(blob.at(0), QLatin1Char(char('a' + bib - 1)));
    }
    // The size check above would also pass if a smaller page were fetched twice and another left
    // out; counting distinct names rules that out.
    QCOMPARE(names.size(), expected); // each once
}

// 7 is gRPC's code for PERMISSION_DENIED. The signed-out call fails before any gRPC status exists,
// so it stays 0.
void TestFirestore::listErrorsReachTheCaller_data()
{
    QTest::addColumn<bool>("signedOut");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("grpcStatus");
    QTest::newRow("another operator's session") << false << "PERMISSION_DENIED" << 7;
    QTest::newRow("signed out")
        << true << "SignedOutException: Attempted to call a protected resource while signed out"
        << 0;
}

void TestFirestore::listErrorsReachTheCaller()
{
    QFETCH(bool, signedOut);
    QFETCH(QString, error);
    QFETCH(int, grpcStatus);

    const QString bobs = m_bob.session(1);
    QVERIFY(m_cloud.writeDocuments(bobs, records(2)));

    // A client of its own, so that signing out does not disturb the other tests.
    MemoryTokenStore store;
    FirebaseAuth auth(LocalCloud::apiKey, store);
    Firestore db(LocalCloud::projectId, auth);
    // The signed-out row simply never signs in; its store starts empty.
    if (!signedOut) {
        const auto failure = await<Failure>([&](QObject* ctx, std::function<void(Failure)> done) {
            auth.signIn(m_alice.account.email, password, ctx, done);
        });
        QVERIFY(failure && !failure->has_value());
    }

    // The error must not depend on the page size, smallest to default.
    for (int pageSize : {1, 512, Database::defaultPageSize}) {
        const auto result = ::list(db, bobs, pageSize);
        QVERIFY(result);
        QVERIFY(!result->ok());
        // Compared by its beginning, since the service may add its own explanation after the code.
        QVERIFY2(result->error().text.startsWith(error), qPrintable(errorOf(*result)));
        QCOMPARE(result->error().grpcStatus, grpcStatus);
    }
    // Bob himself still reads it.
    const auto own = ::list(*m_bob.db, bobs, 1);
    // This shows that the session exists and can be read, so the refusals above were about who
    // asked.
    QVERIFY(own && own->ok());
    QCOMPARE(own->value().size(), 1);
}

// Session 10 belongs to this test alone, so the exact counts of 3 and 2 hold.
void TestFirestore::deleteDocument()
{
    const QString path = m_alice.session(10);
    QVERIFY(m_cloud.writeDocuments(path, records(3)));
    const auto before = ::list(*m_alice.db, path, 512);
    QVERIFY(before && before->ok());
    QCOMPARE(before->value().size(), 3);

    // Deleted by the name it was listed with.
    const QString victim = before->value().at(1).name();
    const auto failure = remove(*m_alice.db, victim);
    QVERIFY(failure);
    QVERIFY2(!failure->has_value(), qPrintable(errorOf(*failure)));
    const QStringList left = m_cloud.documentPaths(path);
    QCOMPARE(left.size(), 2);
    // The slash makes this a comparison of whole ids: without it, an id that is merely the tail of
    // the deleted one would count as a match.
    for (const QString& p : left)
        QVERIFY(!victim.endsWith(u'/' + p));
    const auto after = ::list(*m_alice.db, path, 1024);
    QVERIFY(after && after->ok());
    QCOMPARE(after->value().size(), 2);

    // Nobody else may delete it.
    const auto refused = remove(*m_bob.db, after->value().at(0).name());
    QVERIFY(refused && refused->has_value());
    QVERIFY2(refused->value().text.startsWith(u"PERMISSION_DENIED"), qPrintable(errorOf(*refused)));
    QCOMPARE(refused->value().grpcStatus, 7);
    // A refusal must leave the data alone, so the emulator is asked again.
    QCOMPARE(m_cloud.documentPaths(path).size(), 2);
}

// Each row gives a field in the REST form it is written in and the QVariant it must come back as,
// type included.
void TestFirestore::decoding_data()
{
    QTest::addColumn<QJsonObject>("stored"); // REST JSON form, {} for an absent field
    QTest::addColumn<QVariant>("expected");

    // Wraps a value as a one-key object, so value("doubleValue", 2.5) gives {"doubleValue": 2.5}.
    auto value = [](const char* kind, const QJsonValue& v) { return QJsonObject{{kind, v}}; };
    const QString ref = QStringLiteral(
        "projects/demo-mivo/databases/(default)/documents/timing_sessions/x/session_data_1/d");

    // The number is -(2^53 + 1), which a double cannot hold: a detour through double would give
    // -9007199254740992. REST carries 64-bit integers as strings for the same reason.
    QTest::newRow("integer") << value("integerValue", "-9007199254740993")
                             << QVariant(qint64(-9007199254740993LL));
    QTest::newRow("integer time") << value("integerValue", "863999999")
                                  << QVariant(qint64(863999999));
    QTest::newRow("double") << value("doubleValue", 2.5) << QVariant(2.5);
    QTest::newRow("boolean") << value("booleanValue", true) << QVariant(true);
    QTest::newRow("string") << value("stringValue", QStringLiteral("Zielzeit \u00fc \u2713"))
                            << QVariant(QStringLiteral("Zielzeit \u00fc \u2713"));
    QTest::newRow("null") << value("nullValue", QJsonValue::Null) << QVariant();
    // A null field and a missing one both come back as an invalid QVariant, so a caller cannot
    // tell them apart by the value.
    QTest::newRow("absent") << QJsonObject() << QVariant();
    // Stored in UTC and handed out in local time, milliseconds kept: at UTC+2, 07:08:09.123
    // becomes 09:08:09.123.
    QTest::newRow("timestamp")
        << value("timestampValue", "2026-05-01T07:08:09.123Z")
        << QVariant(QDateTime(QDate(2026, 5, 1), QTime(7, 8, 9, 123), Qt::UTC).toLocalTime());
    // The length is given because the data starts with a zero byte, where a plain C string would
    // already end.
    QTest::newRow("bytes") << value("bytesValue",
                                    QString::fromLatin1(QByteArray("\x00\x01\xff", 3).toBase64()))
                           << QVariant(QByteArray("\x00\x01\xff", 3));
    // Comes back in a type of its own, so that a reference is not mistaken for a string with the
    // same text.
    QTest::newRow("reference") << value("referenceValue", ref)
                               << QVariant::fromValue(DocumentReference{ref});
    QTest::newRow("geo point") << value("geoPointValue",
                                        QJsonObject{{"latitude", 47.5}, {"longitude", -8.25}})
                               << QVariant::fromValue(GeoPoint{47.5, -8.25});
    // Elements keep their own types, and a null keeps its place: three values in, three out.
    QTest::newRow("array")
        << value("arrayValue",
                 QJsonObject{{"values", QJsonArray{QJsonObject{{"integerValue", "1"}},
                                                   QJsonObject{{"stringValue", "x"}},
                                                   QJsonObject{{"nullValue", QJsonValue::Null}}}}})
        << QVariant(QVariantList{qint64(1), QStringLiteral("x"), QVariant()});
    // An empty array arrives without any "values" member and must still give an empty list, not an
    // invalid value.
    QTest::newRow("empty array") << value("arrayValue", QJsonObject()) << QVariant(QVariantList());
    // Maps are decoded at each level: the result is {a: 2, b: {c: false}}, without the type
    // wrappers of the stored form.
    QTest::newRow("map")
        << value(
               "mapValue",
               QJsonObject{
                   {"fields",
                    QJsonObject{
                        {"a", QJsonObject{{"integerValue", "2"}}},
                        {"b",
                         QJsonObject{{"mapValue",
                                      QJsonObject{{"fields",
                                                   QJsonObject{{"c", QJsonObject{{"booleanValue",
                                                                                  false}}}}}}}}}}}})
        << QVariant(QVariantMap{{"a", qint64(2)}, {"b", QVariantMap{{"c", false}}}});
}

void TestFirestore::decoding()
{
    QFETCH(QJsonObject, stored);
    QFETCH(QVariant, expected);

    const QString path = m_alice.session(20);
    // The row's name serves as the document id, so "integer time" becomes integer_time and each
    // row has its own document in the shared session.
    const QString id = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_');
    // bib is there in each row, so the document of the "absent" row still has a field to read.
    QJsonObject fields{{"bib", QJsonObject{{"integerValue", "7"}}}};
    if (!stored.isEmpty())
        fields.insert("value", stored);
    QVERIFY(m_cloud.writeDocument(path, id, fields));

    const auto result = ::list(*m_alice.db, path, 1024);
    QVERIFY(result && result->ok());
    // The slash matters: "empty_array" ends with "array" too, and without it that row's document
    // could be taken for this one.
    const auto it = std::find_if(result->value().begin(), result->value().end(),
                                 [&](const Document& d) { return d.name().endsWith(u'/' + id); });
    QVERIFY(it != result->value().end());
    const QVariant actual = it->field(QStringLiteral("value"));
    // Checked apart from the value, because QVariant compares numbers across types: an int 7
    // equals a qint64 7.
    QCOMPARE(actual.metaType(), expected.metaType());
    QCOMPARE(actual, expected);
    QCOMPARE(it->field(QStringLiteral("bib")), QVariant(qint64(7)));
    // Asking for an unknown name must give an invalid value, as for the "absent" row, even in a
    // document that has other fields.
    QVERIFY(!it->field(QStringLiteral("noSuchField")).isValid());
}

QTEST_GUILESS_MAIN(TestFirestore)
#include "tst_firestore.moc"
