#pragma once

#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>

namespace mivo::soak
{

class Ledger;
class RelayClient;

/// The timing applications on the relay's port: one at a time as a rule; it leaves at a random
/// moment and another comes back soon after; now and then a second one connects while one is
/// connected, takes over, and the first leaves a little later (the second time a client is there
/// at the latest, so that even a short run has one). Every line they read goes to the ledger.
class ClientChurn : public QObject
{
    Q_OBJECT
public:
    ClientChurn(Ledger& ledger, QObject* parent = nullptr);
    ~ClientChurn() override;

    /// Connects the first client and keeps them coming and going.
    void start(quint16 port);
    /// No more comings and goings; the clients stay as they are.
    void stop();
    /// Connects one client now.
    void connectClient();
    /// The newest client that has not begun to leave, or nullptr.
    RelayClient* active() const;
    /// Every client leaves, reading what it was sent.
    void leaveAll();
    bool allEnded() const;
    bool anyLeaving() const;

    int connections() const { return int(m_clients.size()); }
    int takeovers() const { return m_takeovers; }
    /// Times a client left on its own (not as the one taken over from) before another came.
    int leaves() const { return m_leaves; }

private:
    void churn();
    int randomBetween(int low, int high) { return int(m_random.bounded(low, high + 1)); }

    Ledger& m_ledger;
    QRandomGenerator m_random;
    quint16 m_port = 0;
    bool m_running = false;
    QTimer m_timer;
    QList<RelayClient*> m_clients;
    int m_takeovers = 0;
    int m_leaves = 0;
    int m_turns = 0; ///< churns that found a client connected
};

} // namespace mivo::soak
