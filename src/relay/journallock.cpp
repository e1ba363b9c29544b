#include "journallock.h"

#include "logging.h"

#include <QSysInfo>
#include <QTemporaryFile>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace mivo::relay
{

namespace
{

const char* errorName(QLockFile::LockError error)
{
    switch (error) {
    case QLockFile::NoError:
        return "NoError";
    case QLockFile::LockFailedError:
        return "LockFailedError";
    case QLockFile::PermissionError:
        return "PermissionError";
    case QLockFile::UnknownError:
        return "UnknownError";
    }
    return "?";
}

bool processRuns(qint64 pid)
{
#ifdef Q_OS_WIN
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED; // there, but not ours to look at
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
#else
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
#endif
}

/// Whether a running copy of the program holds the lock that `lock` could not take: its process
/// still runs. A lock named by another computer (a shared folder) cannot be told, and counts as
/// held.
bool heldByARunningCopy(const QLockFile& lock)
{
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application))
        return true; // being written, or not a lock this program reads: not ours to take
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return true;
    return processRuns(pid);
}

/// Why a file as small as a lock cannot be made next to `lockPath`, in the system's words: a
/// lock file's failure says only that it failed.
QString whyNoFileThere(const QString& lockPath)
{
    QTemporaryFile probe(lockPath + QStringLiteral(".XXXXXX"));
    if (!probe.open())
        return probe.errorString();
    if (probe.write(QByteArray(64, '\n')) != 64 || !probe.flush())
        return probe.errorString();
    return QStringLiteral("the lock file cannot be made");
}

} // namespace

JournalLock JournalLock::take(const QString& lockPath)
{
    JournalLock result;
    auto lock = std::make_unique<QLockFile>(lockPath);
    // A lock left by a copy that stopped without letting go is taken over (QLockFile knows its
    // process is gone) where it can be removed.
    if (lock->tryLock(0)) {
        result.outcome = Outcome::Taken;
        result.lock = std::move(lock);
        return result;
    }
    const QLockFile::LockError error = lock->error();
    if (error == QLockFile::LockFailedError && heldByARunningCopy(*lock)) {
        qCWarning(lcRelay).noquote()
            << "the relay journal's lock" << lockPath << "is held by another copy of the program";
        result.outcome = Outcome::HeldByAnotherCopy;
        return result;
    }
    result.reason = whyNoFileThere(lockPath);
    qCWarning(lcRelay).noquote()
        << "the relay journal's lock" << lockPath << "cannot be taken"
        << (error == QLockFile::LockFailedError
                ? QStringLiteral("(a lock left by a copy that stopped cannot be removed)")
                : QStringLiteral("(%1)").arg(QLatin1String(errorName(error))))
        << "-" << result.reason;
    return result;
}

} // namespace mivo::relay
