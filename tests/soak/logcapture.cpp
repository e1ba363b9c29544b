/*
 * Installs a process-wide Qt message handler that writes each message as one time-stamped line to
 * a single file and counts three kinds of message by a phrase in their text. captureLog must open
 * the file before it installs the handler, because the handler writes to it without checking. The
 * counters live in logCounts, where other code reads them while messages still arrive.
 */
#include "logcapture.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <cstdio>

namespace mivo::soak
{

namespace
{
QFile* s_file = nullptr;
QMutex s_mutex; // messages come from gRPC's threads too

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogCounts& counts = logCounts();
    // The phrases must match the wording of the logged messages: reword one there and its count
    // stays at 0.
    if (message.contains(u"renewing the live subscription"))
        ++counts.renewals;
    else if (message.contains(u"gives up after"))
        ++counts.listenGaveUp;
    else if (message.contains(u"live updates ended"))
        ++counts.liveEnded;
    const QByteArray line = QDateTime::currentDateTime().toString(u"HH:mm:ss.zzz ").toUtf8() +
                            (context.category ? context.category : "default") + ": " +
                            message.toUtf8() + '\n';
    {
        // The lock covers write and flush together, so lines from two threads can't mix.
        const QMutexLocker lock(&s_mutex);
        s_file->write(line);
        s_file->flush();
    }
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fputs(line.constData(), stderr);
}
} // namespace

LogCounts& logCounts()
{
    static LogCounts counts;
    return counts;
}

bool captureLog(const QString& path)
{
    s_file = new QFile(path);
    if (!s_file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QLoggingCategory::setFilterRules(QStringLiteral("mivo.*.debug=true"));
    qInstallMessageHandler(handler);
    return true;
}

} // namespace mivo::soak
