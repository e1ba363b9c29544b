#include "soakrun.h"

#include "logcapture.h"
#include "relayclient.h"

#include <appstate.h>
#include <firebaseauth.h>
#include <firestore.h>
#include <localcloud.h>
#include <loopbackproxy.h>
#include <mainscreenstate.h>
#include <scopedenv.h>
#include <tokenstore.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <algorithm>
#include <cstdio>

namespace mivo::soak
{

using relay::SessionFeed;
using testsupport::LocalCloud;

namespace
{
const QString email = QStringLiteral("soak@mivo.test");
const QString password = QStringLiteral("soak-pass-1");
constexpr qint64 setUpTimeoutMs = 300'000;
constexpr qint64 drainTimeoutMs = 180'000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void say(const QString& text)
{
    std::fprintf(stderr, "soak: %s\n", qPrintable(text));
}
} // namespace

SoakRun::SoakRun(SoakOptions options, QObject* parent)
    : QObject(parent), m_options(options), m_random(QRandomGenerator::securelySeeded())
{
    if (m_options.emulatorStops < 0)
        m_options.emulatorStops = m_options.durationSeconds >= 300 ? 2 : 1;
    m_facts.durationSeconds = m_options.durationSeconds;
    m_facts.rate = m_options.rate;
    m_facts.renewalSeconds = m_options.renewalSeconds;
    m_facts.seeded = m_options.seeded;
    m_churnTimer.setSingleShot(true);
    connect(&m_churnTimer, &QTimer::timeout, this, &SoakRun::churn);
    m_editTimer.setSingleShot(true);
    connect(&m_editTimer, &QTimer::timeout, this, &SoakRun::edit);

    connect(&m_writer, &WriterProcess::acknowledged, this,
            [this](const WrittenRecord& r) { m_ledger.acknowledged(r); });
    connect(&m_writer, &WriterProcess::failed, this, [this](qint64 sqn, const QString& error) {
        ++m_facts.failedWrites;
        m_ledger.unacknowledged(sqn);
        say(QStringLiteral("a write failed (inSqn %1): %2").arg(sqn).arg(error));
    });
    connect(&m_writer, &WriterProcess::changed, this, [this] {
        ++m_facts.changes;
        --m_pendingEdits;
    });
    connect(&m_writer, &WriterProcess::deleted, this, [this] {
        ++m_facts.deletions;
        --m_pendingEdits;
    });
    connect(&m_writer, &WriterProcess::editFailed, this,
            [this](const QString& id, const QString& e) {
                ++m_facts.failedEdits;
                --m_pendingEdits;
                say(QStringLiteral("an edit of %1 failed: %2").arg(id, e));
            });
}

// The relay goes first: it stops its server and feed while the cloud client is still there.
SoakRun::~SoakRun()
{
    m_state.reset();
    m_app.reset();
    qDeleteAll(m_clients);
    m_db.reset();
    m_auth.reset();
    m_proxy.reset();
}

bool SoakRun::waitUntil(const std::function<bool()>& done, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(10);
    if (!done())
        loop.exec();
    return done();
}

qint64 SoakRun::elapsed() const
{
    return now() - m_start;
}

bool SoakRun::run()
{
    if (!setUp())
        return false;
    race();
    finish();
    return true;
}

bool SoakRun::setUp()
{
    QString error;
    bool done = false;
    say(QStringLiteral("starting the local cloud"));
    m_cloud.start([&](QString e) {
        error = e;
        done = true;
    });
    if (!waitUntil([&] { return done; }, setUpTimeoutMs) || !error.isEmpty()) {
        say(QStringLiteral("the local cloud did not start: ") + error);
        return false;
    }
    QString localId;
    done = false;
    m_cloud.createAccount(email, password, [&](QString id) {
        localId = id;
        done = true;
    });
    if (!waitUntil([&] { return done; }, setUpTimeoutMs) || localId.isEmpty()) {
        say(QStringLiteral("no operator account"));
        return false;
    }

    // The relay reaches Firestore through the proxy, so that its connection can be cut.
    m_proxy = std::make_unique<testsupport::LoopbackProxy>(m_cloud.firestoreHost());
    if (!m_proxy->listen()) {
        say(QStringLiteral("the loopback proxy cannot listen"));
        return false;
    }
    m_store = std::make_unique<cloud::MemoryTokenStore>();
    m_auth = std::make_unique<cloud::FirebaseAuth>(LocalCloud::apiKey, *m_store);
    bool signedIn = false;
    done = false;
    m_auth->signIn(email, password, this, [&](cloud::Failure f) {
        signedIn = !f;
        done = true;
    });
    if (!waitUntil([&] { return done; }, setUpTimeoutMs) || !signedIn) {
        say(QStringLiteral("the relay cannot sign in"));
        return false;
    }
    {
        const testsupport::ScopedEnv env("FIRESTORE_EMULATOR_HOST", m_proxy->host());
        m_db = std::make_unique<cloud::Firestore>(LocalCloud::projectId, *m_auth);
    }
    // The race is compressed: the follow stream's quick retries too, so that they are over
    // well within a renewal period and an emulator stop outlasts them.
    m_db->setBackoff({std::chrono::milliseconds(200), 1.5, std::chrono::milliseconds(2000), 0.5});

    // The timing service writes straight to the emulator; the session holds a few records
    // before the relay starts, so that the initial load is part of the run.
    const QString collection = QStringLiteral("timing_sessions/%1/session_data_1").arg(localId);
    bool ready = false;
    connect(&m_writer, &WriterProcess::ready, this, [&] { ready = true; });
    if (!m_writer.start(m_cloud.firestoreHost(), collection, m_options.rate) ||
        !waitUntil([&] { return ready; }, setUpTimeoutMs)) {
        say(QStringLiteral("the writer (node bench/soak/writer.mjs) did not start"));
        return false;
    }
    bool seeded = false;
    connect(&m_writer, &WriterProcess::seeded, this, [&] { seeded = true; });
    m_writer.seed(m_options.seeded);
    if (!waitUntil([&] { return seeded; }, setUpTimeoutMs)) {
        say(QStringLiteral("the writer did not seed the session"));
        return false;
    }
    startRelay(localId);
    if (!m_state->server().isListening()) {
        say(QStringLiteral("the relay server did not start"));
        return false;
    }
    return true;
}

// The main screen's state, as the program makes it when the operator chooses session 1.
void SoakRun::startRelay(const QString& localId)
{
    m_app = std::make_unique<app::AppState>(m_auth.get(), m_db.get());
    m_app->setCurrentUser(cloud::UserRecord{localId, email});
    m_app->setSessionNumber(1);
    m_app->relaySettings().port = 0; // a free port
    m_app->relaySettings().renewalPeriod = std::chrono::seconds(m_options.renewalSeconds);
    m_state = std::make_unique<app::MainScreenState>();
    const relay::SessionTimes& times = m_state->sessionTimes();
    connect(&times, &relay::SessionTimes::appended, this,
            [this, &times](qsizetype first, qsizetype count) {
                for (qsizetype i = first; i < first + count; ++i)
                    m_ledger.taken(times.at(i).name.section(u'/', -1), i);
            });
    connect(&m_state->feed(), &SessionFeed::stateChanged, this, &SoakRun::feedStateChanged);
    connect(&m_state->server(), &relay::RelayServer::statusChanged, this,
            &SoakRun::serverStatusChanged);
    m_state->startListenToFirestoreSession();
    m_state->socketStartListen(true);
}

void SoakRun::race()
{
    m_start = now();
    m_facts.started = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm");
    say(QStringLiteral("racing for %1 s").arg(m_options.durationSeconds));
    connectClient();
    m_writer.run();
    m_churning = true;
    m_editing = true;
    m_churnTimer.start(randomBetween(2000, 8000));
    m_editTimer.start(randomBetween(2000, 6000));
    m_facts.earlySeconds = std::min(60, m_options.durationSeconds / 2);
    QTimer::singleShot(m_facts.earlySeconds * 1000, this, [this] {
        m_facts.rssEarlyKiB = residentKiB();
        m_facts.recordsEarly = m_state->sessionTimes().size();
    });

    // The faults in time order: a cut every period from half a period on, the emulator stops
    // spread evenly over the run.
    struct Planned {
        qint64 at;
        bool stop;
    };
    QList<Planned> plan;
    const qint64 duration = qint64(m_options.durationSeconds) * 1000;
    for (qint64 at = m_options.cutPeriodSeconds * 500; at < duration;
         at += m_options.cutPeriodSeconds * 1000)
        plan.append({at, false});
    for (int i = 1; i <= m_options.emulatorStops; ++i)
        plan.append({duration * i / (m_options.emulatorStops + 1), true});
    std::sort(plan.begin(), plan.end(),
              [](const Planned& a, const Planned& b) { return a.at < b.at; });
    // The plan runs on the writer's clock: it stands still while the writer pauses for a stop.
    for (const Planned& p : plan) {
        waitUntil([&] { return raceTime() >= p.at; }, duration);
        if (p.stop)
            emulatorOutage();
        else
            cut();
    }
    waitUntil([&] { return raceTime() >= duration; }, duration);
}

qint64 SoakRun::raceTime() const
{
    qint64 paused = 0;
    for (const EmulatorStop& stop : m_facts.emulatorStops)
        paused += stop.writerPausedMs;
    return elapsed() - paused;
}

void SoakRun::cut()
{
    say(QStringLiteral("%1 s: cutting the relay's Firestore connections").arg(elapsed() / 1000));
    ++m_facts.proxyCuts;
    m_cutSince = now();
    m_proxy->cutConnections();
    // A cut the feed never noticed holds nothing up.
    QTimer::singleShot(5000, this, [this, cutAt = m_cutSince] {
        if (m_cutSince == cutAt && m_feedDownSince < 0) {
            m_ledger.addOutage({cutAt, cutAt});
            m_cutSince = -1;
        }
    });
}

// A planned outage of the cloud: the writer pauses, the relay takes what was acknowledged,
// the emulator goes down for longer than the follow stream's quick retries and comes back
// empty, and the writer goes on.
void SoakRun::emulatorOutage()
{
    EmulatorStop stop;
    m_inOutage = true;
    m_editing = false;
    const qint64 pausedAt = now();
    say(QStringLiteral("%1 s: pausing the writer for an emulator stop").arg(elapsed() / 1000));
    bool paused = false;
    const auto connection =
        connect(&m_writer, &WriterProcess::paused, this, [&] { paused = true; });
    m_writer.pause();
    waitUntil([&] { return paused; }, 60'000);
    disconnect(connection);
    stop.drained =
        waitUntil([&] { return m_ledger.untakenCount() == 0 && m_pendingEdits == 0; }, 120'000);
    if (!stop.drained)
        say(QStringLiteral("%1 acknowledged records not taken before the stop")
                .arg(m_ledger.untakenCount()));

    bool done = false;
    m_cloud.stopFirestore([&] { done = true; });
    waitUntil([&] { return done; }, 120'000);
    const qint64 downAt = now();
    const int gaveUpBefore = logCounts().listenGaveUp;
    say(QStringLiteral("%1 s: emulator stopped").arg(elapsed() / 1000));
    waitUntil([&] { return now() - downAt >= m_options.outageSeconds * 1000; },
              m_options.outageSeconds * 1000 + 1000);

    QString error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        done = false;
        m_cloud.startFirestore([&](QString e) {
            error = e;
            done = true;
        });
        waitUntil([&] { return done; }, 180'000);
        if (error.isEmpty())
            break;
        say(QStringLiteral("the emulator did not start again: ") + error);
    }
    stop.downMs = now() - downAt;
    stop.listenGaveUp = logCounts().listenGaveUp - gaveUpBefore;
    m_ledger.addOutage({pausedAt, now()});
    ++m_epoch; // its data is gone: changes and deletions go to records written from now on
    m_writer.setEpoch(m_epoch);
    m_writer.resume();
    stop.writerPausedMs = now() - pausedAt;
    say(QStringLiteral("%1 s: emulator back after %2 ms down")
            .arg(elapsed() / 1000)
            .arg(stop.downMs));
    m_facts.emulatorStops.append(stop);
    m_inOutage = false;
    m_editing = true;
}

// The end of the race: the writer stops, one client stays until everything acknowledged has
// been taken and handed on, then every client leaves, reading what it was sent.
void SoakRun::finish()
{
    say(QStringLiteral("stopping the writer and draining"));
    m_churning = false;
    m_editing = false;
    m_churnTimer.stop();
    m_editTimer.stop();
    bool stopped = false;
    connect(&m_writer, &WriterProcess::stopped, this, [&] { stopped = true; });
    m_writer.stop();
    if (!waitUntil([&] { return stopped; }, 120'000))
        say(QStringLiteral("the writer did not stop in time"));
    waitUntil([&] { return m_pendingEdits <= 0; }, 60'000);
    if (!activeClient())
        connectClient();
    const relay::RelayServer& server = m_state->server();
    const relay::SessionTimes& times = m_state->sessionTimes();
    m_facts.drained = waitUntil(
        [&] {
            return m_ledger.untakenCount() == 0 && server.activeClient() &&
                   server.sentCount() == times.size();
        },
        drainTimeoutMs);
    waitUntil([] { return false; }, 2000); // a late repeat would show now
    m_facts.sentCount = server.sentCount();
    m_facts.recordsTaken = times.size();
    m_facts.takenUnacknowledged =
        m_ledger.takenCount() - (m_ledger.acknowledgedCount() - m_ledger.untakenCount());
    m_facts.rssEndKiB = residentKiB();
    m_facts.renewals = logCounts().renewals;

    for (RelayClient* client : m_clients)
        client->leave();
    if (!waitUntil(
            [&] {
                return std::all_of(m_clients.begin(), m_clients.end(),
                                   [](RelayClient* c) { return c->hasEnded(); });
            },
            30'000))
        say(QStringLiteral("a client was not closed by the relay"));
    closeOpenOutages(now());
}

RelayClient* SoakRun::connectClient()
{
    auto* client = new RelayClient(int(m_clients.size()) + 1, m_state->server().port());
    m_clients.append(client);
    ++m_facts.clientsConnected;
    connect(client, &RelayClient::lineReceived, this,
            [this](int c, const QByteArray& line, qint64 at) { m_ledger.received(c, line, at); });
    if (m_random.bounded(3) == 0) // some applications talk; the relay reads and drops it
        QTimer::singleShot(randomBetween(0, 500), client, [client] { client->chat("hello\r\n"); });
    return client;
}

RelayClient* SoakRun::activeClient() const
{
    for (auto it = m_clients.crbegin(); it != m_clients.crend(); ++it)
        if (!(*it)->isLeaving() && !(*it)->hasEnded())
            return *it;
    return nullptr;
}

void SoakRun::leaveLater(RelayClient* client, int delayMs)
{
    QTimer::singleShot(delayMs, client, [client] { client->leave(); });
}

// A client leaves at a random moment and another comes back soon after, or a second client
// connects while one is connected (it takes over) and the first leaves a little later.
void SoakRun::churn()
{
    if (!m_churning)
        return;
    RelayClient* active = activeClient();
    if (!active) {
        connectClient();
    } else if (m_random.bounded(4) == 0) {
        ++m_facts.secondClients;
        connectClient();
        leaveLater(active, randomBetween(300, 3000));
    } else {
        active->leave();
        QTimer::singleShot(randomBetween(0, 2000), this, [this] {
            if (m_churning && !activeClient())
                connectClient();
        });
    }
    m_churnTimer.start(randomBetween(2000, 8000));
}

// Now and then the service corrects a record the relay has handed on already, or deletes one.
void SoakRun::edit()
{
    if (m_editing) {
        const QString id = m_ledger.pickRelayed(m_epoch, m_random.generate());
        if (!id.isEmpty()) {
            ++m_pendingEdits;
            if (m_random.bounded(5) < 2) {
                m_ledger.deleted(id);
                m_writer.remove(id);
            } else {
                m_writer.change(id);
            }
        }
    }
    if (m_churning)
        m_editTimer.start(randomBetween(2000, 6000));
}

// Lines may be late while the feed is not live, and after a cut until it is live again.
void SoakRun::feedStateChanged()
{
    if (!m_state)
        return; // going away
    const bool live = m_state->feed().state() == SessionFeed::State::Live;
    const qint64 t = now();
    if (!live && m_feedDownSince < 0) {
        m_feedDownSince = t;
    } else if (live && m_feedDownSince >= 0) {
        m_ledger.addOutage({m_feedDownSince, t});
        m_feedDownSince = -1;
        if (m_start > 0)
            ++m_facts.feedInterruptions;
    }
    if (live && m_cutSince >= 0) {
        m_ledger.addOutage({m_cutSince, t});
        m_cutSince = -1;
    }
}

// Lines wait while no client is connected.
void SoakRun::serverStatusChanged()
{
    if (!m_state)
        return;
    const bool connected = m_state->server().activeClient() != nullptr;
    const qint64 t = now();
    if (!connected && m_clientlessSince < 0) {
        m_clientlessSince = t;
    } else if (connected && m_clientlessSince >= 0) {
        m_ledger.addOutage({m_clientlessSince, t});
        m_clientlessSince = -1;
    }
}

void SoakRun::closeOpenOutages(qint64 t)
{
    for (qint64* since : {&m_feedDownSince, &m_clientlessSince, &m_cutSince})
        if (*since >= 0) {
            m_ledger.addOutage({*since, t});
            *since = -1;
        }
}

} // namespace mivo::soak
