#pragma once

#include "clientchurn.h"
#include "ledger.h"
#include "report.h"
#include "soakrig.h"

#include <QObject>
#include <QRandomGenerator>
#include <QTimer>

namespace mivo::soak
{

/// One soak: the race on the rig with its faults, the drain at the end, and the books.
class SoakRun : public QObject
{
    Q_OBJECT
public:
    /// `drainSeconds`: how long to wait at most until a client has had every acknowledged
    /// record, before each emulator stop and at the end.
    explicit SoakRun(SoakOptions options, int drainSeconds = 180, QObject* parent = nullptr);

    /// The whole run. False when it could not be set up (the reason on stderr).
    bool run();
    const Ledger& ledger() const { return m_ledger; }
    const RunFacts& facts() const { return m_facts; }

private:
    void watchRelay();
    void race();
    void cut();
    void emulatorOutage();
    void finish();
    void edit();

    void feedStateChanged();
    void serverStatusChanged();
    void closeOpenOutages(qint64 now);
    qint64 elapsed() const;
    qint64 raceTime() const; ///< elapsed(), less the writer's pauses

    SoakOptions m_options;
    qint64 m_drainMs;
    RunFacts m_facts;
    Ledger m_ledger;
    QRandomGenerator m_random;
    SoakRig m_rig;
    ClientChurn m_clients;

    qint64 m_start = 0;
    bool m_racing = false;
    bool m_writerStopping = false;
    int m_epoch = 0;
    bool m_editing = false;
    int m_pendingEdits = 0;
    QTimer m_editTimer;
    qint64 m_feedDownSince = -1;
    qint64 m_clientlessSince = -1;
    qint64 m_cutSince = -1;
};

} // namespace mivo::soak
