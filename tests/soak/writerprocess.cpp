/*
 * Runs the writer script under Node as a child process and turns its line-based JSON output into
 * signals. Commands leave through send() as single lines on stdin; stdout comes back through
 * readOutput(), which cuts it into lines, and handle(), which checks an event's fields before it
 * emits the matching signal. The epoch is stamped on an acknowledgement when it is read here, so
 * setEpoch() has to be called before the acknowledgements of a new emulator run arrive.
 */
#include "writerprocess.h"

#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace mivo::soak
{

WriterProcess::WriterProcess(QObject* parent) : QObject(parent)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &WriterProcess::readOutput);
    connect(&m_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) {
                emit ended(status == QProcess::CrashExit
                               ? QStringLiteral("crashed")
                               : QStringLiteral("exit code %1").arg(exitCode));
            });
}

WriterProcess::~WriterProcess()
{
    if (!isRunning())
        return;
    m_process.closeWriteChannel(); // its end of input stops it
    // Up to 15 seconds for an orderly end, then a kill and up to 5 more, so the child is reaped
    // before m_process is destroyed.
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool WriterProcess::start(const QString& firestoreHost, const QString& collectionPath, double rate)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FIRESTORE_EMULATOR_HOST"), firestoreHost);
    // Keeps Google's Node authentication library from probing for a cloud metadata server.
    env.insert(QStringLiteral("METADATA_SERVER_DETECTION"), QStringLiteral("none"));
    m_process.setProcessEnvironment(env);
    m_process.start(node, {QStringLiteral(MIVO_SOAK_WRITER), QStringLiteral("--collection"),
                           collectionPath, QStringLiteral("--rate"), QString::number(rate)});
    // True only means that the process exists; that the writer can take commands is told later by
    // ready().
    return m_process.waitForStarted(10000);
}

void WriterProcess::send(const QByteArray& command)
{
    m_process.write(command + '\n');
}

void WriterProcess::readOutput()
{
    // A chunk may end in the middle of a line. After `{"ev":"rea` there is no newline, so it stays
    // in m_pending until `dy"}` and its newline arrive.
    m_pending += m_process.readAllStandardOutput();
    qsizetype start = 0;
    for (qsizetype nl = m_pending.indexOf('\n'); nl >= 0; nl = m_pending.indexOf('\n', start)) {
        const QByteArray line = m_pending.mid(start, nl - start);
        start = nl + 1;
        // Broken JSON, an array and a blank line all give an empty object here, so one test
        // catches them.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.isEmpty())
            emit unreadable(QString::fromUtf8(line));
        else
            handle(event);
    }
    m_pending.remove(0, start);
}

void WriterProcess::handle(const QJsonObject& e)
{
    const QString ev = e.value(u"ev").toString();
    const QString id = e.value(u"id").toString();
    const auto integer = [&](QStringView key) { return qint64(e.value(key).toDouble()); };
    // Refuses fractions as well as non-numbers: 3.5 becomes 3 as a qint64, and 3 != 3.5.
    const auto isInteger = [&](QStringView key) {
        const QJsonValue value = e.value(key);
        return value.isDouble() && value.toDouble() == double(qint64(value.toDouble()));
    };
    const auto unreadableEvent = [&] {
        emit unreadable(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)));
    };
    if (ev == u"ack") {
        // An acknowledgement the books cannot hold is a failure of the run, not a detail.
        const QString kind = e.value(u"kind").toString();
        const bool timed = kind == u"line" || kind == u"cmd";
        // A text record must carry an explicit null time: a missing key reads as undefined, for
        // which isNull() is false, and makes the event unreadable.
        if (id.isEmpty() || !(timed || kind == u"text") || !isInteger(u"sqn") ||
            integer(u"sqn") <= 0 || !isInteger(u"bib") || !isInteger(u"ch") ||
            !isInteger(u"t0") || (timed ? !isInteger(u"time") : !e.value(u"time").isNull())) {
            unreadableEvent();
            return;
        }
        WrittenRecord r;
        r.id = id;
        r.kind = kind == u"line"  ? RecordKind::Line
                 : kind == u"cmd" ? RecordKind::Command
                                  : RecordKind::TextTime;
        r.bib = integer(u"bib");
        r.sqn = integer(u"sqn");
        r.channel = integer(u"ch");
        if (e.value(u"time").isDouble())
            r.time = integer(u"time");
        r.writtenAt = integer(u"t0");
        r.epoch = m_epoch;
        emit acknowledged(r);
    } else if (ev == u"fail" && isInteger(u"sqn")) {
        // Without an integer sqn the event matches no later branch either and ends up as
        // unreadable.
        emit failed(integer(u"sqn"), e.value(u"error").toString());
    } else if (ev == u"changed") {
        emit changed(id);
    } else if (ev == u"deleted") {
        emit deleted(id);
    } else if (ev.startsWith(u"fail-")) {
        emit editFailed(id, e.value(u"error").toString());
    } else if (ev == u"ready") {
        emit ready();
    } else if (ev == u"seeded") {
        emit seeded();
    } else if (ev == u"paused") {
        emit paused();
    } else if (ev == u"stopped" && isInteger(u"acked") && isInteger(u"failed")) {
        // "resumed" is a known event without a signal, so the next branch lets it pass silently.
        emit stopped(integer(u"acked"), integer(u"failed"));
    } else if (ev != u"resumed") {
        unreadableEvent();
    }
}

} // namespace mivo::soak
