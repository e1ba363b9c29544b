// Session scale: sessions of 1,000, 10,000 and 100,000 records replayed through the follow
// stream and the feed into the main screen's state (records, lines, output text), from the
// in-process Listen stand-in. Time and peak memory for each, and how they grow.
//
//   bench_scale [--sizes 1000,10000,100000] [--repeat R] [--json FILE]
//
// Every size runs in a process of its own (this program with --size N), so that each peak
// resident size (VmHWM) is that size's alone; each is run R times and the median taken.
// "memory" is the peak minus what the process held just before the feed started; "held" is what
// it still holds at the end, once the heap has given its free pages back.

#include "clock.h"
#include "fixedauth.h"
#include "listenserver.h"
#include "relaysession.h"
#include "results.h"

#include <firestore.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtNumeric>

#include <cstdio>
#include <malloc.h>

using namespace mivo;

namespace
{

int runSize(int n)
{
    const QString uid = QStringLiteral("u");
    bench::ListenServer server(
        QStringLiteral("timing_sessions/%1/session_data_1").arg(uid).toStdString(), n);
    if (!server.start())
        return 1;
    qputenv("FIRESTORE_EMULATOR_HOST", QByteArray::fromStdString(server.host()));
    bench::FixedAuth auth;
    cloud::Firestore firestore(QString::fromLatin1(bench::ListenServer::projectId), auth);
    auto session = bench::sessionRelay(firestore, uid);

    const qint64 rssBefore = bench::procStatusKb("VmRSS");
    const std::int64_t start = bench::nowNs();
    session->startFeed();
    const bool complete = bench::waitUntil(
        [&] {
            return session->times().size() >= n &&
                   session->times().lineCount() >= n;
        },
        600000);
    const double seconds = double(bench::nowNs() - start) / 1e9;
    const qint64 peak = bench::procStatusKb("VmHWM");
    malloc_trim(0); // what is still held, without the heap's free pages
    const qint64 rssAfter = bench::procStatusKb("VmRSS");
    const QJsonObject out{{QStringLiteral("records"), n},
                          {QStringLiteral("complete"), complete},
                          {QStringLiteral("seconds"), seconds},
                          {QStringLiteral("rss_before_kb"), rssBefore},
                          {QStringLiteral("peak_kb"), peak},
                          {QStringLiteral("held_kb"), rssAfter - rssBefore},
                          {QStringLiteral("memory_kb"), peak - rssBefore}};
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    server.stop();
    return complete ? 0 : 1;
}

double median(std::vector<double> v)
{
    return bench::percentile(std::move(v), 50);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--size") == 0) {
        QCoreApplication application(argc, argv);
        return runSize(QByteArray(argv[2]).toInt());
    }
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption sizesOption(QStringLiteral("sizes"), QStringLiteral("session sizes"),
                                   QStringLiteral("LIST"), QStringLiteral("1000,10000,100000"));
    QCommandLineOption repeatOption(QStringLiteral("repeat"), QStringLiteral("runs of each"),
                                    QStringLiteral("R"), QStringLiteral("3"));
    QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("results file"),
                                  QStringLiteral("FILE"));
    parser.addOptions({sizesOption, repeatOption, jsonOption});
    parser.process(application);
    const int repeat = parser.value(repeatOption).toInt();

    QJsonArray sizes;
    QList<QPair<double, double>> medians; // seconds, memory
    bool ok = true;
    for (const QString& size : parser.value(sizesOption).split(u',')) {
        std::vector<double> seconds, memory, peak;
        QJsonArray runs;
        QString error;
        for (int r = 0; r < repeat && error.isEmpty(); ++r) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--size"), size});
            const bool finished = child.waitForFinished(600000);
            if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
                error = QStringLiteral("run %1 of %2 %3")
                            .arg(r + 1)
                            .arg(repeat)
                            .arg(!finished ? QStringLiteral("timed out")
                                 : child.exitStatus() != QProcess::NormalExit
                                     ? QStringLiteral("crashed")
                                     : QStringLiteral("exited with code %1").arg(child.exitCode()));
                child.kill();
                child.waitForFinished();
                break;
            }
            const QJsonObject run =
                QJsonDocument::fromJson(child.readAllStandardOutput().trimmed()).object();
            runs.append(run);
            seconds.push_back(run[QStringLiteral("seconds")].toDouble());
            memory.push_back(run[QStringLiteral("memory_kb")].toDouble());
            peak.push_back(run[QStringLiteral("peak_kb")].toDouble());
        }
        // A median stands only for a size whose every run completed.
        if (!error.isEmpty()) {
            ok = false;
            std::fprintf(stderr, "scale %7s records: %s\n", qPrintable(size), qPrintable(error));
            sizes.append(QJsonObject{{QStringLiteral("records"), size.toInt()},
                                     {QStringLiteral("error"), error},
                                     {QStringLiteral("runs"), runs}});
            medians.append({qQNaN(), qQNaN()});
            continue;
        }
        medians.append({median(seconds), median(memory)});
        sizes.append(QJsonObject{{QStringLiteral("records"), size.toInt()},
                                 {QStringLiteral("seconds"), median(seconds)},
                                 {QStringLiteral("memory_kb"), median(memory)},
                                 {QStringLiteral("peak_kb"), median(peak)},
                                 {QStringLiteral("runs"), runs}});
        std::fprintf(stderr, "scale %7s records: %.3f s, %.0f kB above the start\n",
                     qPrintable(size), median(seconds), median(memory));
    }
    QJsonArray growth;
    for (qsizetype i = 1; i < medians.size(); ++i) {
        if (qIsNaN(medians[i].first) || qIsNaN(medians[i - 1].first))
            continue;
        growth.append(QJsonObject{
            {QStringLiteral("from"), sizes[i - 1].toObject()[QStringLiteral("records")]},
            {QStringLiteral("to"), sizes[i].toObject()[QStringLiteral("records")]},
            {QStringLiteral("time"), medians[i].first / medians[i - 1].first},
            {QStringLiteral("memory"), medians[i].second / medians[i - 1].second}});
    }
    bench::writeResults(
        {{QStringLiteral("scale"),
          QJsonObject{{QStringLiteral("sizes"), sizes}, {QStringLiteral("growth"), growth}}}},
        parser.value(jsonOption));
    return ok ? 0 : 1;
}
