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
#include <QFile>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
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

enum class NativeLock { Held, Free, Unknown };

/// Whether a process holds the lock file at `lockPath` now, as the system tells: a lock file
/// holds the system's own lock on itself for as long as its QLockFile holds it, which ends with
/// the process however it ends. Where that cannot be asked (no such lock there), unknown.
NativeLock nativeLockOf(const QString& lockPath)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NativeLock::Unknown;
    NativeLock state = NativeLock::Unknown;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        state = NativeLock::Free;
    else if (errno == EWOULDBLOCK)
        state = NativeLock::Held;
    ::close(fd); // lets go of the shared lock taken, if any
    return state;
#else
    // A lock file held is open without sharing its deletion: removing it fails while held.
    Q_UNUSED(lockPath);
    return NativeLock::Unknown;
#endif
}

/// Whether a running copy of the program holds the lock that `lock` could not take: the
/// system's lock on the file says so where it is to be had; otherwise the process it names
/// still runs. A lock named by another computer (a shared folder) cannot be told, and counts as
/// held.
bool heldByARunningCopy(const QLockFile& lock, NativeLock native)
{
    if (native != NativeLock::Unknown)
        return native == NativeLock::Held;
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
    QLockFile::LockError error = lock->error();
    const NativeLock native =
        error == QLockFile::LockFailedError ? nativeLockOf(lockPath) : NativeLock::Unknown;
    // Nobody holds it (a copy that stopped left it, and its process id may be another's by now,
    // or it was left empty): removed, where it can be, and taken.
    if (native == NativeLock::Free && lock->removeStaleLockFile()) {
        if (lock->tryLock(0)) {
            result.outcome = Outcome::Taken;
            result.lock = std::move(lock);
            return result;
        }
        error = lock->error();
    }
    if (error == QLockFile::LockFailedError && heldByARunningCopy(*lock, native)) {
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
