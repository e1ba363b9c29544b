#pragma once

#include "cloudcontrol.h"
#include "ledger.h"
#include "report.h"
#include "writerprocess.h"

#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <functional>
#include <memory>

namespace mivo::cloud
{
class FirebaseAuth;
class Firestore;
class MemoryTokenStore;
} // namespace mivo::cloud
namespace mivo::app
{
class AppState;
class MainScreenState;
} // namespace mivo::app
namespace mivo::testsupport
{
class LoopbackProxy;
}

namespace mivo::soak
{

class RelayClient;

struct SoakOptions {
    int durationSeconds = 600; ///< of writing
    int emulatorStops = -1;    ///< -1: two in runs of five minutes or more, else one
    int outageSeconds = 20;    ///< how long the emulator stays down each time
    int cutPeriodSeconds = 30;
    int renewalSeconds = 5;
    double rate = 20; ///< records a second
    int seeded = 40;  ///< records in the session before the relay starts
};

/// One soak: the local cloud, the timing service (the Node writer), the relay as the main
/// screen puts it together (without the window), and timing-application clients on its port;
/// then the race with its faults, the drain at the end, and the books.
class SoakRun : public QObject
{
    Q_OBJECT
public:
    explicit SoakRun(SoakOptions options, QObject* parent = nullptr);
    ~SoakRun() override;

    /// The whole run. False when it could not be set up (the reason on stderr).
    bool run();
    const Ledger& ledger() const { return m_ledger; }
    const RunFacts& facts() const { return m_facts; }

    /// Runs the event loop until `done` holds or `timeoutMs` has passed; says whether it holds.
    static bool waitUntil(const std::function<bool()>& done, qint64 timeoutMs);

private:
    bool setUp();
    void startRelay(const QString& localId);
    void race();
    void cut();
    void emulatorOutage();
    void finish();

    void churn();
    void edit();
    RelayClient* connectClient();
    RelayClient* activeClient() const; ///< the newest client that has not begun to leave
    void leaveLater(RelayClient* client, int delayMs);

    void feedStateChanged();
    void serverStatusChanged();
    void closeOpenOutages(qint64 now);
    qint64 elapsed() const;
    qint64 raceTime() const; ///< elapsed(), less the writer's pauses
    int randomBetween(int low, int high) { return int(m_random.bounded(low, high + 1)); }

    SoakOptions m_options;
    RunFacts m_facts;
    Ledger m_ledger;
    QRandomGenerator m_random;
    CloudControl m_cloud;
    std::unique_ptr<testsupport::LoopbackProxy> m_proxy;
    std::unique_ptr<cloud::MemoryTokenStore> m_store;
    std::unique_ptr<cloud::FirebaseAuth> m_auth;
    std::unique_ptr<cloud::Firestore> m_db;
    WriterProcess m_writer;
    std::unique_ptr<app::AppState> m_app;
    std::unique_ptr<app::MainScreenState> m_state;
    QList<RelayClient*> m_clients;

    qint64 m_start = 0;
    int m_epoch = 0;
    bool m_churning = false;
    bool m_editing = false;
    bool m_inOutage = false;
    int m_pendingEdits = 0;
    QTimer m_churnTimer;
    QTimer m_editTimer;
    qint64 m_feedDownSince = -1;
    qint64 m_clientlessSince = -1;
    qint64 m_cutSince = -1;
};

} // namespace mivo::soak
