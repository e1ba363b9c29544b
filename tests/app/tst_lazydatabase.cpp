// The database the program starts with: it opens the Firestore module at its first call and
// passes calls on, or, when the module cannot be had, answers every call with why. And the
// module itself, opened from the build.

#include "scriptedcloud.h"

#include <firestoremodule.h>
#include <lazydatabase.h>

#include <QTemporaryDir>
#include <QTest>

using namespace mivo;
using mivo::apptest::ScriptedAuth;
using mivo::apptest::ScriptedDatabase;
using mivo::firestoreloader::LazyDatabase;

namespace
{

enum class Call { List, Delete, Follow };

/// What a call of `kind` came back with: its error text, or "ok"; "" while nothing came.
struct Answer {
    QString text;
    QStringList followEvents; ///< "error <text>", "finished"
};

/// Makes one call of `kind`; the answer lands in `answer` when it comes.
std::unique_ptr<cloud::Subscription> call(cloud::Database& database, Call kind, QObject* context,
                                          Answer& answer)
{
    switch (kind) {
    case Call::List:
        database.list(QStringLiteral("c"), 5, context, [&answer](auto result) {
            answer.text = result ? QStringLiteral("ok") : result.error().text;
        });
        return nullptr;
    case Call::Delete:
        database.deleteDocument(QStringLiteral("c/d"), context, [&answer](cloud::Failure f) {
            answer.text = f ? f->text : QStringLiteral("ok");
        });
        return nullptr;
    case Call::Follow: {
        cloud::FollowHandlers handlers;
        handlers.onError = [&answer](const cloud::CloudError& e) {
            answer.followEvents << QStringLiteral("error ") + e.text;
        };
        handlers.onFinished = [&answer] { answer.followEvents << QStringLiteral("finished"); };
        return database.follow(QStringLiteral("c"), std::move(handlers));
    }
    }
    return nullptr;
}

} // namespace

class TestLazyDatabase : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QCOMPARE(apptest::takeUnscriptedCalls(), QStringList()); }
    void opensAtTheFirstCallOnly();
    void failureAnswersEveryCall_data();
    void failureAnswersEveryCall();
    void failureThatPassesIsTriedAgain();
    void failureAnswersNobodyGone();
    void moduleOpensAndMakesFirestore();
    void missingModuleIsAnError();
};

void TestLazyDatabase::opensAtTheFirstCallOnly()
{
    int opened = 0;
    ScriptedDatabase* real = nullptr;
    LazyDatabase database([&]() -> cloud::Result<std::unique_ptr<cloud::Database>> {
        ++opened;
        auto made = std::make_unique<ScriptedDatabase>();
        made->listAnswers.push_back(cloud::DocumentList{});
        made->deleteAnswers.push_back(std::nullopt);
        real = made.get();
        return std::unique_ptr<cloud::Database>(std::move(made));
    });
    QCOMPARE(opened, 0);
    QCOMPARE(database.target(), nullptr);

    Answer listed, deleted;
    call(database, Call::List, this, listed);
    call(database, Call::Delete, this, deleted);
    QCOMPARE(opened, 1);
    QCOMPARE(database.target(), real);
    QCOMPARE(real->calls,
             (QStringList{QStringLiteral("list c 5"), QStringLiteral("delete c/d")}));
    QTRY_COMPARE(listed.text, QStringLiteral("ok"));
    QTRY_COMPARE(deleted.text, QStringLiteral("ok"));
}

void TestLazyDatabase::failureAnswersEveryCall_data()
{
    QTest::addColumn<Call>("kind");
    QTest::addColumn<bool>("nullDatabase");
    QTest::addColumn<QString>("error");
    const QString failed = QStringLiteral("the database client could not be loaded (x)");
    const QString null = QStringLiteral("the database client could not be made");
    QTest::newRow("list") << Call::List << false << failed;
    QTest::newRow("delete") << Call::Delete << false << failed;
    QTest::newRow("follow") << Call::Follow << false << failed;
    QTest::newRow("list, null database") << Call::List << true << null;
    QTest::newRow("follow, null database") << Call::Follow << true << null;
}

void TestLazyDatabase::failureAnswersEveryCall()
{
    QFETCH(Call, kind);
    QFETCH(bool, nullDatabase);
    QFETCH(QString, error);
    int opened = 0;
    LazyDatabase database([&]() -> cloud::Result<std::unique_ptr<cloud::Database>> {
        ++opened;
        if (nullDatabase)
            return std::unique_ptr<cloud::Database>();
        return cloud::CloudError{QStringLiteral("the database client could not be loaded (x)")};
    });
    // The reason goes to the debug output, once.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(error));
    // Twice: the second call tries again and is answered the same way.
    for (int round = 0; round < 2; ++round) {
        Answer answer;
        auto subscription = call(database, kind, this, answer);
        QVERIFY2(answer.text.isEmpty() && answer.followEvents.isEmpty(),
                 "answered during the call");
        if (kind == Call::Follow) {
            QVERIFY(subscription);
            QTRY_COMPARE(answer.followEvents,
                         (QStringList{QStringLiteral("error ") + error, QStringLiteral("finished")}));
        } else {
            QTRY_COMPARE(answer.text, error);
        }
    }
    QCOMPARE(opened, 2);
    QCOMPARE(database.target(), nullptr);
}

// A failure that passes (a file held for a moment): the next call opens it.
void TestLazyDatabase::failureThatPassesIsTriedAgain()
{
    int opened = 0;
    LazyDatabase database([&]() -> cloud::Result<std::unique_ptr<cloud::Database>> {
        if (++opened == 1)
            return cloud::CloudError{QStringLiteral("held for a moment")};
        auto made = std::make_unique<ScriptedDatabase>();
        made->listAnswers.push_back(cloud::DocumentList{});
        return std::unique_ptr<cloud::Database>(std::move(made));
    });
    QTest::ignoreMessage(QtWarningMsg, "held for a moment");
    Answer failed, listed;
    call(database, Call::Delete, this, failed);
    QTRY_COMPARE(failed.text, QStringLiteral("held for a moment"));
    call(database, Call::List, this, listed);
    QTRY_COMPARE(listed.text, QStringLiteral("ok"));
    QCOMPARE(opened, 2);
    QVERIFY(database.target());
}

void TestLazyDatabase::failureAnswersNobodyGone()
{
    LazyDatabase database([]() -> cloud::Result<std::unique_ptr<cloud::Database>> {
        return cloud::CloudError{QStringLiteral("no module")};
    });
    QTest::ignoreMessage(QtWarningMsg, "no module");
    Answer listed, cancelled, destroyed;
    auto context = std::make_unique<QObject>();
    call(database, Call::List, context.get(), listed);
    context.reset();
    call(database, Call::Follow, this, cancelled)->cancel();
    call(database, Call::Follow, this, destroyed).reset();
    // A later answer of the same database shows that the others had their turn.
    Answer last;
    call(database, Call::Delete, this, last);
    QTRY_COMPARE(last.text, QStringLiteral("no module"));
    QCOMPARE(listed.text, QString());
    QCOMPARE(cancelled.followEvents, QStringList());
    QCOMPARE(destroyed.followEvents, QStringList());
}

void TestLazyDatabase::moduleOpensAndMakesFirestore()
{
    // The module as built, opened after a path that does not serve: a real Firestore for the
    // project, which is then owned and destroyed here.
    ScriptedAuth auth;
    QTemporaryDir empty;
    const auto made = firestoreloader::firestoremodule::open(
        {empty.filePath(QStringLiteral(MIVO_FIRESTORE_MODULE_FILE)),
         QStringLiteral(MIVO_FIRESTORE_MODULE_PATH)},
        QStringLiteral("demo-mivo"), auth);
    QVERIFY2(made, made ? "" : qPrintable(made.error().text));
    QVERIFY(made.value() != nullptr);
    auto* object = dynamic_cast<QObject*>(made.value().get());
    QVERIFY(object);
    QCOMPARE(object->metaObject()->className(), "mivo::cloud::Firestore");
}

void TestLazyDatabase::missingModuleIsAnError()
{
    ScriptedAuth auth;
    QTemporaryDir empty;
    const QString path = empty.filePath(QStringLiteral(MIVO_FIRESTORE_MODULE_FILE));
    // Not a library at all.
    const QString broken = empty.filePath(QStringLiteral("broken-") +
                                          QStringLiteral(MIVO_FIRESTORE_MODULE_FILE));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a library");
    file.close();
    // A module of another build of the program (left over from an earlier install, say).
    const QString other = QStringLiteral(MIVO_OTHER_MODULE);
    const auto made = firestoreloader::firestoremodule::open({path, broken, other},
                                                         QStringLiteral("demo-mivo"), auth);
    QVERIFY(!made);
    const QString text = made.error().text;
    QVERIFY2(text.startsWith(QStringLiteral("the database client could not be loaded (")),
             qPrintable(text));
    QVERIFY2(text.contains(path + QStringLiteral(": no such file")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("broken-")), qPrintable(text));
    QVERIFY2(text.contains(other + QStringLiteral(": from another build of the program")),
             qPrintable(text));
}

QTEST_GUILESS_MAIN(TestLazyDatabase)
#include "tst_lazydatabase.moc"
