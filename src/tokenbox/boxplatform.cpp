#include "boxplatform.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo::tokenbox::platform
{

#ifdef Q_OS_WIN

namespace
{

QString lastError()
{
    return qt_error_string(int(GetLastError()));
}

std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
}

} // namespace

FileLock::~FileLock()
{
    if (m_handle != -1)
        CloseHandle(HANDLE(m_handle)); // closing the handle releases its lock
}

bool FileLock::acquire(const QString& path, QString& error)
{
    // The handle is not inheritable, so child processes never keep the lock alive.
    HANDLE handle = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = QStringLiteral("cannot open the lock file: ") + lastError();
        return false;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        const DWORD code = GetLastError();
        error = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING
                    ? QStringLiteral("the box is locked by another process")
                    : QStringLiteral("cannot lock the lock file: ") + qt_error_string(int(code));
        CloseHandle(handle);
        return false;
    }
    SetEndOfFile(handle); // the handle is at offset 0: this empties the file
    m_handle = qintptr(handle);
    return true;
}

void restrictToOwner(const QString&) {}

bool syncToDisk(QFile& file, QString& error)
{
    if (!file.flush()) {
        error = file.errorString();
        return false;
    }
    if (!FlushFileBuffers(HANDLE(_get_osfhandle(file.handle())))) {
        error = lastError();
        return false;
    }
    return true;
}

bool replaceFile(const QString& from, const QString& to, QString& error)
{
    if (!MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = lastError();
        return false;
    }
    return true;
}

#else

namespace
{

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

FileLock::~FileLock()
{
    if (m_handle != -1)
        ::close(int(m_handle)); // closing the descriptor releases its lock
}

bool FileLock::acquire(const QString& path, QString& error)
{
    // flock() rather than fcntl(): its lock belongs to this descriptor, so a second open in the
    // same process is refused too, and closing some other descriptor of the file keeps it.
    // O_CLOEXEC keeps child processes from inheriting, and so holding, the lock.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        error = QStringLiteral("cannot open the lock file: ") + lastError();
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? QStringLiteral("the box is locked by another process")
                                     : QStringLiteral("cannot lock the lock file: ") + lastError();
        ::close(fd);
        return false;
    }
    if (::ftruncate(fd, 0) != 0) {
        error = QStringLiteral("cannot empty the lock file: ") + lastError();
        ::close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

void restrictToOwner(const QString& directory)
{
    ::chmod(QFile::encodeName(directory).constData(), S_IRWXU);
}

bool syncToDisk(QFile& file, QString& error)
{
    if (!file.flush()) {
        error = file.errorString();
        return false;
    }
    if (::fsync(file.handle()) != 0) {
        error = lastError();
        return false;
    }
    return true;
}

bool replaceFile(const QString& from, const QString& to, QString& error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        error = lastError();
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(QFile::encodeName(QFileInfo(to).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

#endif

} // namespace mivo::tokenbox::platform
