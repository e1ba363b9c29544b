#include "soakrig.h"

#include "lossydatabase.h"
#include "waiting.h"

#include <firebaseauth.h>
#include <firestore.h>
#include <localcloud.h>
#include <loopbackproxy.h>
#include <sessionrelay.h>
#include <scopedenv.h>
#include <tokenstore.h>

#include <memory>
#include <optional>

namespace mivo::soak
{

using testsupport::LocalCloud;

namespace
{
const QString email = QStringLiteral("soak@mivo.test");
const QString password = QStringLiteral("soak-pass-1");
constexpr qint64 setUpTimeoutMs = 300'000;
} // namespace

SoakRig::SoakRig(QObject* parent) : QObject(parent) {}

// The relay goes first: it stops its server and feed while the cloud client is still there.
SoakRig::~SoakRig()
{
    m_relay.reset();
    m_db.reset();
    m_auth.reset();
    m_proxy.reset();
}

bool SoakRig::setUp(const SoakOptions& options)
{
    // The answers may come after a wait gave up: they go into shared places.
    say(QStringLiteral("starting the local cloud"));
    const auto started = std::make_shared<std::optional<QString>>();
    m_cloud.start([started](QString error) { *started = error; });
    if (!waitUntil([&] { return started->has_value(); }, setUpTimeoutMs) ||
        !(*started)->isEmpty()) {
        say(QStringLiteral("the local cloud did not start: ") + started->value_or("no answer"));
        return false;
    }
    const auto account = std::make_shared<std::optional<QString>>();
    m_cloud.createAccount(email, password, [account](QString id) { *account = id; });
    if (!waitUntil([&] { return account->has_value(); }, setUpTimeoutMs) || (*account)->isEmpty()) {
        say(QStringLiteral("no operator account"));
        return false;
    }
    const QString localId = **account;

    // The relay reaches Firestore through the proxy, so that its connection can be cut.
    m_proxy = std::make_unique<testsupport::LoopbackProxy>(m_cloud.firestoreHost());
    if (!m_proxy->listen()) {
        say(QStringLiteral("the loopback proxy cannot listen"));
        return false;
    }
    if (!signIn())
        return false;
    {
        const testsupport::ScopedEnv env("FIRESTORE_EMULATOR_HOST", m_proxy->host());
        m_db = std::make_unique<cloud::Firestore>(LocalCloud::projectId, *m_auth);
    }
    // The race is compressed: the follow stream's quick retries too, so that they are over
    // well within a renewal period and an emulator stop outlasts them.
    m_db->setBackoff({std::chrono::milliseconds(200), 1.5, std::chrono::milliseconds(2000), 0.5});

    if (!startWriter(QStringLiteral("timing_sessions/%1/session_data_1").arg(localId), options))
        return false;

    // The session's relay, as the main screen makes it when the operator chooses session 1.
    relay::RelaySettings settings;
    settings.port = 0; // a free port
    settings.renewalPeriod = std::chrono::seconds(options.renewalSeconds);
    m_relay = std::make_unique<relay::SessionRelay>(
        relayDatabase(*m_db), QStringLiteral("timing_sessions/%1/session_data_1").arg(localId),
        settings);
    emit relayCreated();
    m_relay->startFeed();
    if (m_relay->startServer(relay::SessionRelay::StartAnswer::ResendOld)) {
        say(QStringLiteral("the relay server did not start"));
        return false;
    }
    return true;
}

bool SoakRig::signIn()
{
    m_store = std::make_unique<cloud::MemoryTokenStore>();
    m_auth = std::make_unique<cloud::FirebaseAuth>(LocalCloud::apiKey, *m_store);
    bool signedIn = false;
    bool done = false;
    QObject context;
    m_auth->signIn(email, password, &context, [&](cloud::Failure f) {
        signedIn = !f;
        done = true;
    });
    if (!waitUntil([&] { return done; }, setUpTimeoutMs) || !signedIn) {
        say(QStringLiteral("the relay cannot sign in"));
        return false;
    }
    return true;
}

// The timing service writes straight to the emulator; the session holds a few records before
// the relay starts, so that the initial load is part of the run.
bool SoakRig::startWriter(const QString& collection, const SoakOptions& options)
{
    QObject context;
    bool ready = false;
    bool seeded = false;
    connect(&m_writer, &WriterProcess::ready, &context, [&] { ready = true; });
    connect(&m_writer, &WriterProcess::seeded, &context, [&] { seeded = true; });
    if (!m_writer.start(m_cloud.firestoreHost(), collection, options.rate) ||
        !waitUntil([&] { return ready; }, setUpTimeoutMs)) {
        say(QStringLiteral("the writer (node tests/soak/writer.mjs) did not start"));
        return false;
    }
    m_writer.seed(options.seeded);
    if (!waitUntil([&] { return seeded; }, setUpTimeoutMs)) {
        say(QStringLiteral("the writer did not seed the session"));
        return false;
    }
    return true;
}

} // namespace mivo::soak
