/*
 * Runs one soak from set-up to the closed books. The constructor wires the writer's reports into
 * the ledger and the run facts, race() plays a time-ordered plan of connection cuts and emulator
 * stops, and finish() drains what is left and takes the closing counts. Nearly all the work
 * happens in signal handlers and timers that run while waitUntil() waits, so the handlers and the
 * main sequence share the m_ members. Three "since" members hold the start of an open outage, or
 * -1, and feed the ledger the periods in which lines may be late.
 */
#include "soakrun.h"

#include "logcapture.h"
#include "relayclient.h"
#include "waiting.h"

#include <loopbackproxy.h>
#include <sessionrelay.h>

#include <QDateTime>
#include <algorithm>
#include <memory>
#include <optional>

namespace mivo::soak
{

using relay::SessionFeed;

SoakRun::SoakRun(SoakOptions options, int drainSeconds, QObject* parent)
    : QObject(parent), m_options(options), m_drainMs(qint64(drainSeconds) * 1000),
      m_random(QRandomGenerator::securelySeeded()), m_clients(m_ledger)
{
    // Settled before anything reads it: a run of 299 s gets one stop, one of 300 s gets two, and
    // an explicit 0 stays 0.
    if (m_options.emulatorStops < 0)
        m_options.emulatorStops = m_options.durationSeconds >= 300 ? 2 : 1;
    m_facts.durationSeconds = m_options.durationSeconds;
    m_facts.rate = m_options.rate;
    m_facts.renewalSeconds = m_options.renewalSeconds;
    m_facts.seeded = m_options.seeded;
    m_editTimer.setSingleShot(true);
    connect(&m_editTimer, &QTimer::timeout, this, &SoakRun::edit);

    WriterProcess& writer = m_rig.writer();
    // Seeded records and those acknowledged after the race enter the books too, but get no time in
    // acknowledgedAt, because the silence check covers the race alone.
    connect(&writer, &WriterProcess::acknowledged, this, [this](const WrittenRecord& r) {
        m_ledger.acknowledged(r);
        if (m_racing)
            m_facts.acknowledgedAt.append(raceTime());
    });
    connect(&writer, &WriterProcess::stopped, this, [this](qint64 acknowledged, qint64 failed) {
        m_facts.writerAcknowledged = acknowledged;
        m_facts.writerFailed = failed;
    });
    connect(&writer, &WriterProcess::unreadable, this, [this](const QString& what) {
        m_facts.unreadableReports << what;
        say(QStringLiteral("the writer said something unreadable: ") + what);
    });
    // An exit after finish() has set m_writerStopping is expected. Before the race m_start is 0
    // and elapsed() would be the bare clock reading, so 0 s is reported instead.
    connect(&writer, &WriterProcess::ended, this, [this](const QString& how) {
        if (m_writerStopping)
            return;
        m_facts.writerEndedEarly =
            QStringLiteral("%1, %2 s into the run").arg(how).arg(m_start > 0 ? elapsed() / 1000 : 0);
        say(QStringLiteral("the writer ended early: ") + m_facts.writerEndedEarly);
    });
    // The number is kept in the books because a write reported as failed may still have reached
    // the database, and its line would otherwise look like one nobody wrote.
    connect(&writer, &WriterProcess::failed, this, [this](qint64 sqn, const QString& error) {
        ++m_facts.failedWrites;
        m_ledger.unacknowledged(sqn);
        say(QStringLiteral("a write failed (inSqn %1): %2").arg(sqn).arg(error));
    });
    // Each answer to an edit, whether changed, deleted or failed, takes back the one that edit()
    // added. The waits before a stop and at the end rely on that balance.
    connect(&writer, &WriterProcess::changed, this, [this] {
        ++m_facts.changes;
        --m_pendingEdits;
    });
    connect(&writer, &WriterProcess::deleted, this, [this] {
        ++m_facts.deletions;
        --m_pendingEdits;
    });
    connect(&writer, &WriterProcess::editFailed, this, [this](const QString& id, const QString& e) {
        ++m_facts.failedEdits;
        --m_pendingEdits;
        say(QStringLiteral("an edit of %1 failed: %2").arg(id, e));
    });
    // Must be connected before setUp(), which emits this signal between making the relay and
    // starting its feed; later, the first records taken would be missed.
    connect(&m_rig, &SoakRig::relayCreated, this, &SoakRun::watchRelay);
}

qint64 SoakRun::elapsed() const
{
    return now() - m_start;
}

bool SoakRun::run()
{
    if (!m_rig.setUp(m_options))
        return false;
    race();
    finish();
    return true;
}

// The books follow the relay: what it takes, and when its feed or its client is away.
void SoakRun::watchRelay()
{
    relay::SessionRelay& unit = *m_rig.relay();
    const relay::SessionTimes& times = unit.times();
    connect(&times, &relay::SessionTimes::appended, this,
            [this, &times](qsizetype first, qsizetype count) {
                // The ledger knows a record by its document id, the last part of the name:
                // ".../session_data_1/doc7" gives "doc7". The index i is the record's position in
                // the relay's list.
                for (qsizetype i = first; i < first + count; ++i)
                    m_ledger.taken(times.at(i).document.name().section(u'/', -1), i);
            });
    connect(&unit.feed(), &SessionFeed::stateChanged, this, &SoakRun::feedStateChanged);
    connect(&unit.server(), &relay::RelayServer::activeClientChanged, this,
            &SoakRun::serverStatusChanged);
}

void SoakRun::race()
{
    // Set before the clients and the writer start, since raceTime() counts from it and a start
    // above 0 makes feedStateChanged() count interruptions.
    m_start = now();
    m_racing = true;
    m_facts.started = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm");
    say(QStringLiteral("racing for %1 s").arg(m_options.durationSeconds));
    m_clients.start(m_rig.relay()->server().port());
    m_rig.writer().run();
    m_editing = true;
    m_editTimer.start(int(m_random.bounded(2000, 6001)));
    // The early memory reading comes after 60 s, or at half time in a run shorter than two
    // minutes: 80 s gives 40. finish() takes the one at the end.
    m_facts.earlySeconds = std::min(60, m_options.durationSeconds / 2);
    QTimer::singleShot(m_facts.earlySeconds * 1000, this, [this] {
        m_facts.rssEarlyKiB = residentKiB();
        m_facts.recordsEarly = m_rig.relay()->times().size();
    });

    // The faults in time order: a cut every period from half a period on, the emulator stops
    // spread evenly over the run.
    struct Planned {
        qint64 at;
        bool stop;
    };
    // With 600 s, a cut period of 30 s and two stops, the cuts fall at 15, 45 and so on to 585 s,
    // 20 in all, and the stops at 200 and 400 s.
    QList<Planned> plan;
    const qint64 duration = qint64(m_options.durationSeconds) * 1000;
    for (qint64 at = m_options.cutPeriodSeconds * 500; at < duration;
         at += m_options.cutPeriodSeconds * 1000)
        plan.append({at, false});
    for (int i = 1; i <= m_options.emulatorStops; ++i)
        plan.append({duration * i / (m_options.emulatorStops + 1), true});
    std::sort(plan.begin(), plan.end(),
              [](const Planned& a, const Planned& b) { return a.at < b.at; });
    m_facts.plannedStops = m_options.emulatorStops;
    // All entries that are not stops are cuts: 22 planned less 2 stops leaves 20.
    m_facts.plannedCuts = int(plan.size()) - m_options.emulatorStops;
    // The plan runs on the writer's clock: it stands still while the writer pauses for a stop.
    for (const Planned& p : plan) {
        // A fault whose time has already passed runs at once, so a slow step delays the plan
        // without dropping entries from it.
        waitUntil([&] { return raceTime() >= p.at; }, duration);
        if (p.stop)
            emulatorOutage();
        else
            cut();
    }
    waitUntil([&] { return raceTime() >= duration; }, duration);
    m_racing = false;
}

qint64 SoakRun::raceTime() const
{
    // A stop counts once emulatorOutage() has appended it. If a stop due at 200 s pauses the
    // writer for 40 s, the race clock reads about 200 again when 240 s have elapsed, and a cut
    // planned for 225 comes at about 265.
    qint64 paused = 0;
    for (const EmulatorStop& stop : m_facts.emulatorStops)
        paused += stop.writerPausedMs;
    return elapsed() - paused;
}

void SoakRun::cut()
{
    say(QStringLiteral("%1 s: cutting the relay's Firestore connections").arg(elapsed() / 1000));
    ++m_facts.proxyCuts;
    // Noted before the connections are cut, so that a state change caused by the cut already finds
    // it.
    m_cutSince = now();
    m_rig.proxy().cutConnections();
    // A cut the feed never noticed holds nothing up.
    QTimer::singleShot(5000, this, [this, cutAt = m_cutSince] {
        // If the feed is down by now, the outage stays open and feedStateChanged() closes it. If
        // m_cutSince has changed, the feed has been live again or a later cut has its own timer.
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
    // No new edits from here on, or the wait for m_pendingEdits to reach 0 could go on being
    // undone.
    m_editing = false;
    WriterProcess& writer = m_rig.writer();
    const qint64 pausedAt = now();
    say(QStringLiteral("%1 s: pausing the writer for an emulator stop").arg(elapsed() / 1000));
    bool paused = false;
    // The connection ends with this local object, so a late signal cannot write to the local flag
    // after the function has returned.
    QObject context;
    connect(&writer, &WriterProcess::paused, &context, [&] { paused = true; });
    writer.pause();
    waitUntil([&] { return paused; }, 60'000);
    // The emulator loses its data when it stops, so acknowledged records must be taken and open
    // edits answered first. The wait is capped at 120 s even with the default drain of 180 s.
    stop.drained = waitUntil(
        [&] { return m_ledger.untakenCount() == 0 && m_pendingEdits == 0; },
        std::min<qint64>(120'000, m_drainMs));
    if (!stop.drained)
        say(QStringLiteral("%1 acknowledged records not taken before the stop")
                .arg(m_ledger.untakenCount()));

    // The answers may come after a wait gave up: they write into shared flags.
    const auto stopped = std::make_shared<bool>(false);
    m_rig.cloud().stopFirestore([stopped] { *stopped = true; });
    waitUntil([&] { return *stopped; }, 120'000);
    const qint64 downAt = now();
    // The log counts run on over the whole soak; the difference from this value is what belongs to
    // this stop.
    const int gaveUpBefore = logCounts().listenGaveUp;
    say(QStringLiteral("%1 s: emulator stopped").arg(elapsed() / 1000));
    waitUntil([&] { return now() - downAt >= m_options.outageSeconds * 1000; },
              m_options.outageSeconds * 1000 + 1000);

    // Each attempt has its own answer, so a late reply to an earlier one is not taken for this
    // one's. After three failures cameBack stays false and the run goes on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto answer = std::make_shared<std::optional<QString>>();
        m_rig.cloud().startFirestore([answer](QString error) { *answer = error; });
        waitUntil([&] { return answer->has_value(); }, 180'000);
        if (answer->has_value() && (*answer)->isEmpty()) {
            stop.cameBack = true;
            break;
        }
        say(QStringLiteral("the emulator did not start again: ") + answer->value_or("no answer"));
    }
    stop.downMs = now() - downAt;
    stop.listenGaveUp = logCounts().listenGaveUp - gaveUpBefore;
    // The outage begins with the pause, not with the stop, so it covers the drain as well.
    m_ledger.addOutage({pausedAt, now()});
    ++m_epoch; // its data is gone: changes and deletions go to records written from now on
    // The writer gets the new epoch before it resumes, so that its next records already belong to
    // it.
    writer.setEpoch(m_epoch);
    writer.resume();
    stop.writerPausedMs = now() - pausedAt;
    say(QStringLiteral("%1 s: emulator back after %2 ms down")
            .arg(elapsed() / 1000)
            .arg(stop.downMs));
    // Appended before the next wait, so that acknowledgements after the resume are timed with this
    // pause already taken off.
    m_facts.emulatorStops.append(stop);
    m_editing = true;
}

// The end of the race: the writer stops, one client stays until everything acknowledged has
// been taken and had, then every client leaves, reading what was written to it.
void SoakRun::finish()
{
    say(QStringLiteral("stopping the writer and draining"));
    m_clients.stop();
    m_editing = false;
    m_editTimer.stop();
    bool stopped = false;
    QObject context;
    connect(&m_rig.writer(), &WriterProcess::stopped, &context, [&] { stopped = true; });
    // Set before stop(), or the writer's normal exit would be recorded as an early end.
    m_writerStopping = true;
    m_rig.writer().stop();
    if (!waitUntil([&] { return stopped; }, 120'000))
        say(QStringLiteral("the writer did not stop in time"));
    waitUntil([&] { return m_pendingEdits <= 0; }, 60'000);
    if (!m_clients.active())
        m_clients.connectClient();
    const relay::RelayServer& server = m_rig.relay()->server();
    const relay::SessionTimes& times = m_rig.relay()->times();
    m_facts.drained = waitUntil(
        [&] {
            // An empty untaken list shows that the relay has the records; the equal counts show
            // that it has also sent them on, which needs a connected client.
            return m_ledger.untakenCount() == 0 && server.activeClient() &&
                   server.sentCount() == times.size();
        },
        m_drainMs);
    waitUntil([] { return false; }, 2000); // a late repeat would show now
    m_facts.sentCount = server.sentCount();
    m_facts.recordsTaken = times.size();
    // Acknowledged less untaken is what was both acknowledged and taken; the rest came from writes
    // never acknowledged. With 1003 taken, 1000 acknowledged and none untaken, that is 3.
    m_facts.takenUnacknowledged =
        m_ledger.takenCount() - (m_ledger.acknowledgedCount() - m_ledger.untakenCount());
    m_facts.rssEndKiB = residentKiB();
    m_facts.renewals = logCounts().renewals;

    // Read before leaveAll(), so that the general departure at the end cannot add to the leaves.
    m_facts.clientsConnected = m_clients.connections();
    m_facts.secondClients = m_clients.takeovers();
    m_facts.clientsLeft = m_clients.leaves();

    m_clients.leaveAll();
    if (!waitUntil([&] { return m_clients.allEnded(); }, 30'000))
        say(QStringLiteral("a client was not closed by the relay"));
    // Comes last because the departing clients may have just opened an outage that nothing else
    // would close.
    closeOpenOutages(now());
}

// Now and then the service corrects a record a client has had already, or deletes one.
void SoakRun::edit()
{
    if (m_editing) {
        const QString id = m_ledger.pickRelayed(m_epoch, m_random.generate());
        if (!id.isEmpty()) {
            ++m_pendingEdits;
            // Two of the five possible values, 0 and 1, delete; the other three change the record.
            if (m_random.bounded(5) < 2) {
                m_ledger.deleted(id);
                m_rig.writer().remove(id);
            } else {
                m_rig.writer().change(id);
            }
        }
    }
    m_editTimer.start(int(m_random.bounded(2000, 6001))); // until finish() stops it
}

// Lines may be late while the feed is not live, and after a cut until it is live again.
void SoakRun::feedStateChanged()
{
    if (!m_rig.relay())
        return; // going away
    const bool live = m_rig.relay()->feed().state() == SessionFeed::State::Live;
    const qint64 t = now();
    // Several states in a row that are not live make one outage, timed from the first. The initial
    // load is booked as one too, but is no interruption because m_start is still 0.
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
    if (!m_rig.relay())
        return;
    const bool connected = m_rig.relay()->server().activeClient() != nullptr;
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
    // Goes through pointers, so that the reset to -1 reaches the members and a second call books
    // nothing twice.
    for (qint64* since : {&m_feedDownSince, &m_clientlessSince, &m_cutSince})
        if (*since >= 0) {
            m_ledger.addOutage({*since, t});
            *since = -1;
        }
}

} // namespace mivo::soak
