// The race-day soak: the relay, as the main screen puts it together, against the local cloud
// and a timing service that writes through the official Node Firestore client, for a given
// time, through every fault: subscription renewals every few seconds, the relay's Firestore
// connection cut every half minute, the emulator stopped for longer than the quick retries,
// clients that leave and come back at random moments and second clients that take over.
// At the end it checks that every acknowledged record that gives a line reached the clients
// exactly once, in the order taken, and nothing else did; that every planned fault happened;
// that records were acknowledged all through the race by a writer that lived to the end and
// counted what the books hold; and prints the outcome as a table.
//
//   soak [--duration SECONDS] [--stops N] [--outage SECONDS] [--rate N] [--renewal SECONDS]
//        [--drain SECONDS] [--broken-feed N] [--report FILE] [--log FILE]
//
// --broken-feed N hands the relay a database that loses about one new record in N: the run
// must then fail and name the lost lines (tests/soak's soak.broken_feed checks that it does).
//
// Exits 0 when the run passed, 1 when it failed, 2 when it could not run. See scripts/soak.sh
// for the long run that updates bench/RESULTS.md.

#include "logcapture.h"
#include "lossydatabase.h"
#include "report.h"
#include "soakrun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

using namespace mivo::soak;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Race-day soak of the relay"));
    parser.addHelpOption();
    const QCommandLineOption duration(QStringLiteral("duration"),
                                      QStringLiteral("Seconds of writing (default 600)."),
                                      QStringLiteral("seconds"), QStringLiteral("600"));
    const QCommandLineOption stops(QStringLiteral("stops"),
                                   QStringLiteral("Emulator stops (default: 2 from 5 minutes on, "
                                                  "else 1)."),
                                   QStringLiteral("n"), QStringLiteral("-1"));
    const QCommandLineOption outage(QStringLiteral("outage"),
                                    QStringLiteral("Seconds the emulator stays down (default 20)."),
                                    QStringLiteral("seconds"), QStringLiteral("20"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Records a second on average (default 20)."),
                                  QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption renewal(QStringLiteral("renewal"),
                                     QStringLiteral("Seconds between renewals (default 5)."),
                                     QStringLiteral("seconds"), QStringLiteral("5"));
    const QCommandLineOption drain(QStringLiteral("drain"),
                                   QStringLiteral("Seconds to wait at most for the relay to hand "
                                                  "on what was acknowledged, before a stop and at "
                                                  "the end (default 180)."),
                                   QStringLiteral("seconds"), QStringLiteral("180"));
    const QCommandLineOption brokenFeed(QStringLiteral("broken-feed"),
                                        QStringLiteral("Lose about one record in n on its way "
                                                       "to the relay (a test of the soak)."),
                                        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Also write the table to this file."),
                                    QStringLiteral("file"));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("The program's log (default: a temporary file, "
                                                "kept when the run fails)."),
                                 QStringLiteral("file"));
    parser.addOptions({duration, stops, outage, rate, renewal, drain, brokenFeed, report, log});
    parser.process(application);

    SoakOptions options;
    options.durationSeconds = std::max(10, parser.value(duration).toInt());
    options.emulatorStops = parser.value(stops).toInt();
    options.outageSeconds = std::max(1, parser.value(outage).toInt());
    options.rate = std::max(0.1, parser.value(rate).toDouble());
    options.renewalSeconds = std::max(1, parser.value(renewal).toInt());
    const int drainSeconds = std::max(1, parser.value(drain).toInt());
    if (const int oneIn = parser.value(brokenFeed).toInt(); oneIn > 0) {
        loseRecords(oneIn);
        std::fprintf(stderr, "soak: the relay's feed loses about one record in %d\n", oneIn);
    }

    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/mivo-soak-XXXXXX"));
    const QString logPath =
        parser.isSet(log) ? parser.value(log) : scratch.filePath(QStringLiteral("soak.log"));
    if (!captureLog(logPath)) {
        std::fprintf(stderr, "soak: cannot write %s\n", qPrintable(logPath));
        return 2;
    }

    QString text;
    bool passed = false;
    {
        SoakRun run(options, drainSeconds);
        if (!run.run())
            return 2;
        const Verdict verdict = run.ledger().verdict();
        passed = failures(verdict, run.facts()).isEmpty();
        text = reportText(verdict, run.facts());
    }
    std::printf("%s", qPrintable(text));
    std::fflush(stdout);
    if (parser.isSet(report)) {
        QFile file(parser.value(report));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            std::fprintf(stderr, "soak: cannot write %s\n", qPrintable(parser.value(report)));
    }
    if (!passed && !parser.isSet(log)) {
        scratch.setAutoRemove(false);
        std::fprintf(stderr, "soak: FAILED; the program's log is %s\n", qPrintable(logPath));
    }
    return passed ? 0 : 1;
}
