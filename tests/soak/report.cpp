#include "report.h"

#include <QFile>
#include <QLocale>

namespace mivo::soak
{

namespace
{

QString n(qint64 value)
{
    return QLocale(QLocale::English).toString(value);
}

QString ms(qint64 value)
{
    if (value < 0)
        return QStringLiteral("-");
    return value < 10000 ? QStringLiteral("%1 ms").arg(value)
                         : QStringLiteral("%1 s").arg(double(value) / 1000.0, 0, 'f', 1);
}

QString mib(qint64 kib)
{
    return kib < 0 ? QStringLiteral("?") : QStringLiteral("%1 MiB").arg(kib / 1024.0, 0, 'f', 1);
}

QString named(const QString& title, const QStringList& items)
{
    if (items.isEmpty())
        return {};
    constexpr int shown = 40;
    QString text = QStringLiteral("\n%1 (%2):\n").arg(title).arg(items.size());
    for (qsizetype i = 0; i < std::min<qsizetype>(items.size(), shown); ++i)
        text += QStringLiteral("- ") + items.at(i) + u'\n';
    if (items.size() > shown)
        text += QStringLiteral("- ... and %1 more\n").arg(items.size() - shown);
    return text;
}

} // namespace

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QString reportText(const Verdict& v, const RunFacts& f)
{
    QStringList stops;
    QStringList pauses;
    for (const EmulatorStop& s : f.emulatorStops) {
        stops << QStringLiteral("%1 down, follow stream gave up %2x")
                     .arg(ms(s.downMs))
                     .arg(s.listenGaveUp);
        pauses << ms(s.writerPausedMs);
    }
    const bool sentOk = f.sentCount == f.recordsTaken;
    QString t;
    t += QStringLiteral("| Check | Result |\n|---|---|\n");
    auto row = [&](const QString& a, const QString& b) {
        t += QStringLiteral("| ") + a + QStringLiteral(" | ") + b + QStringLiteral(" |\n");
    };
    row(QStringLiteral("Run"),
        QStringLiteral("%1 s of writing at %2 records/s on average, in bursts and pauses, from %3; "
                       "%4 records in the session before the relay started")
            .arg(f.durationSeconds)
            .arg(f.rate)
            .arg(f.started)
            .arg(f.seeded));
    row(QStringLiteral("Records acknowledged"),
        QStringLiteral("%1: %2 give a line, %3 give none (msgCmd 1, or a time written as text)")
            .arg(n(v.expected + v.noLine), n(v.expected), n(v.noLine)));
    row(QStringLiteral("Received exactly once, across all clients"),
        QStringLiteral("%1 of %2").arg(n(v.exactlyOnce), n(v.expected)));
    row(QStringLiteral("**Lost**"), n(v.lost.size()));
    row(QStringLiteral("**Repeated**"), n(v.repeated.size()));
    row(QStringLiteral("**Stray** (anything else received)"), n(v.stray.size()));
    row(QStringLiteral("In the order taken"),
        v.outOfOrder.isEmpty()
            ? QStringLiteral("yes")
            : QStringLiteral("**no**: %1 lines out of order").arg(v.outOfOrder.size()));
    row(QStringLiteral("sentCount = records handed on"),
        QStringLiteral("%1 %2 %3 records taken%4; %5 lines received")
            .arg(n(f.sentCount), sentOk ? QStringLiteral("=") : QStringLiteral("**!=**"),
                 n(f.recordsTaken),
                 f.drained ? QStringLiteral(", all handed on")
                           : QStringLiteral(" (**not drained** at the end)"),
                 n(v.linesReceived)));
    row(QStringLiteral("Memory (resident, the relay's process)"),
        QStringLiteral("%1 after %2 s (%3 records) -> %4 at the end (%5 records)")
            .arg(mib(f.rssEarlyKiB))
            .arg(f.earlySeconds)
            .arg(n(f.recordsEarly), mib(f.rssEndKiB), n(f.recordsTaken)));
    row(QStringLiteral("Longest write-to-line outside the outages"),
        QStringLiteral("%1 (median %2, 99th percentile %3; %4 lines)")
            .arg(ms(v.latencyMax), ms(v.latencyMedian), ms(v.latencyP99), n(v.latencyCounted)));
    row(QStringLiteral("Longest write-to-line overall"),
        QStringLiteral("%1 (%2 lines held up by an outage: the feed reconnecting, the emulator "
                       "down or no client connected)")
            .arg(ms(v.latencyMaxAll), n(v.latencyExcluded)));
    row(QStringLiteral("Faults"),
        QStringLiteral("%1 Firestore connection cuts (loopback proxy); %2 emulator stops%3; "
                       "%4 feed interruptions; %5 client connections, %6 of them while another "
                       "was connected; %7 renewals (every %8 s); %9 changes and %10 deletions "
                       "of relayed records")
            .arg(f.proxyCuts)
            .arg(f.emulatorStops.size())
            .arg(stops.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(stops.join(u"; ")))
            .arg(f.feedInterruptions)
            .arg(f.clientsConnected)
            .arg(f.secondClients)
            .arg(f.renewals)
            .arg(f.renewalSeconds)
            .arg(f.changes)
            .arg(f.deletions));
    row(QStringLiteral("Excluded"),
        QStringLiteral("no write while the emulator was down: the emulator forgets its data when "
                       "stopped, so the writer pauses from the drain before each stop until it "
                       "answers again (%1), like a timing service waiting for the cloud; "
                       "%2 failed writes (not acknowledged, not expected); %3 failed edits; "
                       "%4 lines of failed writes received; %5 records taken but never "
                       "acknowledged")
            .arg(pauses.isEmpty() ? QStringLiteral("no stop") : pauses.join(u", "))
            .arg(f.failedWrites)
            .arg(f.failedEdits)
            .arg(v.unacknowledged.size())
            .arg(f.takenUnacknowledged));
    row(QStringLiteral("**Verdict**"),
        f.passed(v) ? QStringLiteral("**PASS**") : QStringLiteral("**FAIL**"));

    t += named(QStringLiteral("Lost lines"), v.lost);
    t += named(QStringLiteral("Repeated lines"), v.repeated);
    t += named(QStringLiteral("Stray lines"), v.stray);
    t += named(QStringLiteral("Out of order"), v.outOfOrder);
    t += named(QStringLiteral("Lines of failed writes"), v.unacknowledged);
    return t;
}

} // namespace mivo::soak
