/*
 * Keeps a changing set of clients connected to one port: a single-shot timer calls churn(), which
 * connects a client, has a new one take over or lets the current one leave, then arms the timer
 * again. Clients are only appended and are freed in the destructor, so list order is age and the
 * list size numbers the next one. Each client's lines go from its signal straight into the ledger.
 */
#include "clientchurn.h"

#include "ledger.h"
#include "relayclient.h"

#include <algorithm>

namespace mivo::soak
{

ClientChurn::ClientChurn(Ledger& ledger, QObject* parent)
    : QObject(parent), m_ledger(ledger), m_random(QRandomGenerator::securelySeeded())
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ClientChurn::churn);
}

ClientChurn::~ClientChurn()
{
    qDeleteAll(m_clients);
}

void ClientChurn::start(quint16 port)
{
    m_port = port;
    m_running = true;
    connectClient();
    m_timer.start(randomBetween(2000, 8000));
}

void ClientChurn::stop()
{
    m_running = false;
    m_timer.stop();
}

void ClientChurn::connectClient()
{
    auto* client = new RelayClient(int(m_clients.size()) + 1, m_port);
    m_clients.append(client);
    connect(client, &RelayClient::lineReceived, this,
            [this](int c, const QByteArray& line, qint64 at) { m_ledger.received(c, line, at); });
    if (m_random.bounded(3) == 0) // some applications talk; the relay reads and drops it
        QTimer::singleShot(randomBetween(0, 500), client, [client] { client->chat("hello\r\n"); });
}

RelayClient* ClientChurn::active() const
{
    // Newest first: in a takeover the newcomer is returned while the older client is still
    // connected.
    for (auto it = m_clients.crbegin(); it != m_clients.crend(); ++it)
        if (!(*it)->isLeaving() && !(*it)->hasEnded())
            return *it;
    return nullptr;
}

void ClientChurn::leaveAll()
{
    for (RelayClient* client : m_clients)
        client->leave();
}

bool ClientChurn::allEnded() const
{
    return std::all_of(m_clients.begin(), m_clients.end(),
                       [](RelayClient* c) { return c->hasEnded(); });
}

bool ClientChurn::anyLeaving() const
{
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](RelayClient* c) { return c->isLeaving(); });
}

void ClientChurn::churn()
{
    if (!m_running)
        return;
    RelayClient* current = active();
    if (!current) {
        connectClient();
    } else if (m_random.bounded(4) == 0 || (m_takeovers == 0 && m_turns > 0)) {
        // Taken one turn in four by chance, and surely on the second turn with a client if the
        // first made it leave: m_turns is then 1 and m_takeovers 0.
        ++m_turns;
        ++m_takeovers;
        connectClient();
        QTimer::singleShot(randomBetween(300, 3000), current, [current] { current->leave(); });
    } else {
        ++m_turns;
        ++m_leaves;
        current->leave();
        // m_running and active() are read after the gap, since stop() or another connectClient()
        // may have come in between.
        QTimer::singleShot(randomBetween(0, 2000), this, [this] {
            if (m_running && !active())
                connectClient();
        });
    }
    m_timer.start(randomBetween(2000, 8000));
}

} // namespace mivo::soak
