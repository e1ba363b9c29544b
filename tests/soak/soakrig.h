#pragma once

#include "cloudcontrol.h"
#include "writerprocess.h"

#include <QObject>
#include <memory>

namespace mivo::cloud
{
class FirebaseAuth;
class Firestore;
class MemoryTokenStore;
} // namespace mivo::cloud
namespace mivo::relay
{
class SessionRelay;
} // namespace mivo::relay
namespace mivo::testsupport
{
class LoopbackProxy;
}

namespace mivo::soak
{

struct SoakOptions {
    int durationSeconds = 600; ///< of writing
    int emulatorStops = -1;    ///< -1: two in runs of five minutes or more, else one
    int outageSeconds = 20;    ///< how long the emulator stays down each time
    int cutPeriodSeconds = 30;
    int renewalSeconds = 5;
    double rate = 20; ///< records a second
    int seeded = 40;  ///< records in the session before the relay starts
};

/// What the soak runs against and what it runs: the local cloud, a loopback proxy in front of
/// Firestore for the relay, the relay's cloud client, the timing service (the Node writer) and
/// the session's relay as the main screen has it (the feed, the session's records and the relay
/// server), without the window.
class SoakRig : public QObject
{
    Q_OBJECT
public:
    explicit SoakRig(QObject* parent = nullptr);
    ~SoakRig() override;

    /// Starts it all and seeds the session; the relay loads it and listens on a free port.
    /// False, with the reason on stderr, when something did not come up.
    bool setUp(const SoakOptions& options);

    CloudControl& cloud() { return m_cloud; }
    testsupport::LoopbackProxy& proxy() { return *m_proxy; }
    WriterProcess& writer() { return m_writer; }
    /// Set once setUp() has got as far as the relay.
    relay::SessionRelay* relay() const { return m_relay.get(); }

signals:
    /// The relay's state exists, before it starts; connect to it here.
    void relayCreated();

private:
    bool signIn();
    bool startWriter(const QString& collection, const SoakOptions& options);

    CloudControl m_cloud;
    std::unique_ptr<testsupport::LoopbackProxy> m_proxy;
    std::unique_ptr<cloud::MemoryTokenStore> m_store;
    std::unique_ptr<cloud::FirebaseAuth> m_auth;
    std::unique_ptr<cloud::Firestore> m_db;
    WriterProcess m_writer;
    std::unique_ptr<relay::SessionRelay> m_relay;
};

} // namespace mivo::soak
