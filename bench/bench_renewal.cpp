// How many documents the service sends again when a quiet session's listen is renewed: the
// billed reads of each renewal. Against the in-process fake of the real service (tests/support),
// which counts every document it sends.
//
//   bench_renewal [--records N] [--renewals K] [--json FILE]
//
// Three ways of getting a new stream, each K times on a session of N records nobody writes to:
//   renew        Subscription::renew(), what the relay does at each renewal;
//   resubscribe  the subscription dropped and follow() called again (after a stream gave up);
//   afresh       a new Firestore object each time: a listen without a position (how every
//                renewal went before listens kept their resume token).

#include "fakeauth.h"
#include "fakefirestore.h"
#include "results.h"

#include "firebaseauth.h"
#include "firestore.h"
#include "tokenstore.h"

#include <eventwait.h>
#include <scopedenv.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <cstdio>
#include <optional>

using namespace mivo;
using namespace std::chrono_literals;
using testsupport::FakeAuth;
using testsupport::FakeFirestore;

namespace
{

const QString sessionPath = QStringLiteral("timing_sessions/u/session_data_1");

class MemoryStore final : public cloud::TokenStore
{
public:
    std::optional<cloud::AuthToken> read() const override { return m_token; }
    void write(const cloud::AuthToken& token) override { m_token = token; }
    void remove() override { m_token.reset(); }

private:
    std::optional<cloud::AuthToken> m_token;
};

// Follows the session until it is current and the service's resume token has come with it.
struct Follower {
    int currents = 0;
    std::unique_ptr<cloud::Subscription> subscription;

    void follow(cloud::Database& database)
    {
        cloud::FollowHandlers handlers;
        handlers.onCurrent = [this] { ++currents; };
        subscription = database.follow(sessionPath, std::move(handlers));
    }
};

bool settled(FakeFirestore& fake, Follower& follower, int currents, std::int64_t tokensBefore)
{
    return testsupport::waitUntil(
        [&] { return follower.currents >= currents && fake.resumeTokensSent() > tokensBefore; },
        60000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char* name, int fallback) {
        const qsizetype at = args.indexOf(QString::fromLatin1(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
    };
    const int records = option("--records", 10000);
    const int renewals = option("--renewals", 5);

    FakeFirestore fake;
    FakeAuth authService;
    if (!fake.start() || !authService.start()) {
        std::fprintf(stderr, "bench_renewal: the fake services did not start\n");
        return 1;
    }
    testsupport::ScopedEnv firestoreHost("FIRESTORE_EMULATOR_HOST",
                                         QByteArray::fromStdString(fake.host()));
    testsupport::ScopedEnv authHost("FIREBASE_AUTH_EMULATOR_HOST", authService.host());
    authService.addAccount(QStringLiteral("bench@mivo.test"), QStringLiteral("bench-pass"));
    fake.setNoChangeInterval(60s); // quiet: no tokens but those that come with a stream
    const std::string collection = FakeFirestore::documentName(sessionPath.toStdString());
    for (int i = 0; i < records; ++i)
        fake.store().putRecord(collection, i);

    MemoryStore store;
    cloud::FirebaseAuth auth(QString::fromLatin1(FakeAuth::apiKey), store);
    bool signedIn = false;
    auth.signIn(QStringLiteral("bench@mivo.test"), QStringLiteral("bench-pass"), &app,
                [&](cloud::Failure failure) { signedIn = !failure; });
    if (!testsupport::waitUntil([&] { return signedIn; }, 30000)) {
        std::fprintf(stderr, "bench_renewal: no sign-in\n");
        return 1;
    }

    QJsonObject perRenewal;
    bool ok = true;
    auto measure = [&](const char* name, const std::function<bool()>& renewOnce) {
        const std::int64_t before = fake.documentsSent();
        for (int k = 0; k < renewals && ok; ++k)
            ok = renewOnce();
        const double resent = double(fake.documentsSent() - before) / renewals;
        perRenewal.insert(QString::fromLatin1(name), resent);
        std::printf("%-12s %10.1f documents sent again per renewal of %d records\n", name, resent,
                    records);
    };

    {
        auto database = std::make_unique<cloud::Firestore>(
            QString::fromLatin1(FakeFirestore::projectId), auth);
        Follower follower;
        follower.follow(*database);
        ok = settled(fake, follower, 1, 0);
        measure("renew", [&] {
            const auto tokens = fake.resumeTokensSent();
            follower.subscription->renew(3600s);
            return settled(fake, follower, follower.currents + 1, tokens);
        });
        measure("resubscribe", [&] {
            const auto tokens = fake.resumeTokensSent();
            follower.subscription.reset();
            const int currents = follower.currents;
            follower.follow(*database);
            return settled(fake, follower, currents + 1, tokens);
        });
        follower.subscription.reset();
        measure("afresh", [&] {
            const auto tokens = fake.resumeTokensSent();
            database = std::make_unique<cloud::Firestore>(
                QString::fromLatin1(FakeFirestore::projectId), auth);
            Follower fresh;
            fresh.follow(*database);
            const bool done = settled(fake, fresh, 1, tokens);
            fresh.subscription.reset();
            return done;
        });
    }
    if (!ok) {
        std::fprintf(stderr, "bench_renewal: a stream did not catch up\n");
        return 1;
    }
    QJsonObject results{{QStringLiteral("records"), records},
                        {QStringLiteral("renewals"), renewals},
                        {QStringLiteral("per_renewal"), perRenewal}};
    return bench::writeResults(results, bench::jsonPathArgument(args)) ? 0 : 1;
}
