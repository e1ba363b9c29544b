// How fast a follow stream replays a session: the document list alone, and the whole way from
// the Firestore emulator through gRPC to a subscriber.
//
//   bench_follow [N ...]     (default 10000 20000 100000 for the list, 10000 20000 for the replay)

#include "followlist.h"

#ifdef MIVO_BENCH_LOCALCLOUD
#include "firebaseauth.h"
#include "firestore.h"
#include "localcloud.h"
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace mivo::cloud;

namespace
{

// Zero-padding the number to six digits makes the names sort as text in the order of i, for i
// below 1000000: 42 gives d000042, which comes before d000100.
Document record(int i)
{
    return Document{QStringLiteral("projects/demo-mivo/databases/(default)/documents/"
                                   "timing_sessions/u/session_data_1/d%1")
                        .arg(i, 6, 10, QLatin1Char('0')),
                    {{QStringLiteral("bib"), qint64(i)},
                     {QStringLiteral("inSqn"), qint64(i)},
                     {QStringLiteral("chN"), qint64(1)},
                     {QStringLiteral("time"), qint64(360000000 + i)},
                     {QStringLiteral("msgCmd"), qint64(0)}}};
}

// Times two passes over the same n documents: a first insertion one by one, then a full resend
// between beginResync and endResync with nothing changed. Both figures are also divided by n, so
// that sizes can be compared.
void benchList(int n)
{
    // Built before the timer starts, so that formatting names and filling fields is not counted as
    // list work.
    QList<Document> docs;
    docs.reserve(n);
    for (int i = 0; i < n; ++i)
        docs << record(i);

    FollowList list;
    qint64 seen = 0; // what a subscriber looking at the newest entry of every event would do
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        list.upsert(docs[i], 1);
        seen += list.documents().size();
    }
    const qint64 appendNs = t.nsecsElapsed();

    // The resend span includes beginResync and endResync, so whatever work they do is spread over
    // the per-document figure.
    t.restart();
    list.beginResync();
    for (int i = 0; i < n; ++i)
        list.upsert(docs[i], 1);
    list.endResync();
    const qint64 resendNs = t.nsecsElapsed();

    // Printing a digit of seen makes the sum part of the program's output, so the reads in the
    // append loop can't be optimised away.
    std::printf("list    N=%7d  append: %8.2f ms (%6.0f ns/doc)   resend unchanged: %8.2f ms "
                "(%6.0f ns/doc)  [%lld]\n",
                n, appendNs / 1e6, double(appendNs) / n, resendNs / 1e6, double(resendNs) / n,
                static_cast<long long>(seen % 10));
}

#ifdef MIVO_BENCH_LOCALCLOUD
// Seeds a collection with n records, then follows it until the list holds n documents. It succeeds
// only if exactly n events came, one per document: a replay that grouped several documents into
// one event would return false even with the list complete.
bool benchReplay(mivo::testsupport::LocalCloud& cloud, Database& db, const QString& uid, int n,
                 int session)
{
    const QString path = Database::reference(
        {QStringLiteral("timing_sessions"), uid, QStringLiteral("session_data_%1").arg(session)});
    QList<QJsonObject> records;
    records.reserve(n);
    for (int i = 0; i < n; ++i)
        records << mivo::testsupport::LocalCloud::timeRecord(i, i, 1, 360000000 + i);
    QElapsedTimer seed;
    seed.start();
    if (!cloud.writeDocuments(path, records))
        return false;
    const qint64 seedMs = seed.elapsed();

    QEventLoop loop;
    qint64 events = 0;
    qint64 firstNs = -1;
    QElapsedTimer t;
    // Started before follow, so both the first-event and the total time include setting up the
    // stream.
    t.start();
    // The handlers capture locals by reference; sub is declared after them and so is destroyed
    // first. An error is only printed and the wait goes on; the last handler ends it.
    auto sub = db.follow(
        path, {[&](const DocumentList& docs, const FollowChange&) {
                   if (firstNs < 0)
                       firstNs = t.nsecsElapsed();
                   ++events;
                   if (docs.size() == n)
                       loop.quit();
               },
               [](const CloudError& e) { std::fprintf(stderr, "error: %s\n", qPrintable(e.text)); },
               [&] { loop.quit(); }});
    // Gives up after ten minutes. The figures are still printed, and too few events then make the
    // result false.
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    const qint64 totalNs = t.nsecsElapsed();
    std::printf("replay  N=%7d  first event %7.1f ms, all %8.1f ms (%6.1f us/doc), %lld events  "
                "(seeding took %lld ms)\n",
                n, firstNs / 1e6, totalNs / 1e6, double(totalNs) / n / 1e3,
                static_cast<long long>(events), static_cast<long long>(seedMs));
    return events == n;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();

    for (int n : sizes.isEmpty() ? QList<int>{10000, 20000, 100000} : sizes)
        benchList(n);

#ifdef MIVO_BENCH_LOCALCLOUD
    mivo::testsupport::LocalCloud cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "local cloud: %s\n", qPrintable(cloud.errorString()));
        return 1;
    }
    const QString password = QStringLiteral("bench-pass-1");
    const auto account = cloud.createAccount(QStringLiteral("bench@mivo.test"), password);
    MemoryTokenStore store;
    FirebaseAuth auth(mivo::testsupport::LocalCloud::apiKey, store);
    Firestore db(mivo::testsupport::LocalCloud::projectId, auth);
    {
        // Turns the asynchronous sign-in into a blocking step: the loop runs until the callback
        // has stored its outcome.
        QEventLoop loop;
        Failure failure;
        auth.signIn(account.email, password, &loop, [&](Failure f) {
            failure = f;
            loop.quit();
        });
        loop.exec();
        if (failure) {
            std::fprintf(stderr, "sign-in: %s\n", qPrintable(failure->text));
            return 1;
        }
    }
    // Raised before each run, so every size gets its own collection: by default 10000 records go
    // to session_data_1 and 20000 to session_data_2. Sharing one would add earlier records to the
    // count that ends the replay.
    int session = 0;
    for (int n : sizes.isEmpty() ? QList<int>{10000, 20000} : sizes)
        if (!benchReplay(cloud, db, account.localId, n, ++session))
            return 1;
#endif
    return 0;
}
