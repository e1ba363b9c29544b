/*
 * Makes a folder refuse new files by its mode, by a read-only bind mount or by a filled tmpfs,
 * depending on the kind of fault and on whether the process is root. The constructor records each
 * step that took effect, and the destructor undoes just those, even when a later step failed and
 * isSet() is false.
 */
#include "folderfault.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo::testsupport
{

#ifdef Q_OS_LINUX

namespace
{

// Reads errno, so it has to be called before another system call can overwrite it.
QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

FolderFault::FolderFault(const QString& path, Kind kind) : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    if (kind == Kind::ReadOnly && ::geteuid() != 0) {
        struct stat before = {};
        if (::stat(native.constData(), &before) != 0 || ::chmod(native.constData(), 0500) != 0) {
            m_whyNot = systemError("chmod");
            return;
        }
        // Keeps the permission bits with setuid, setgid and sticky, without the file type, as
        // chmod() takes them back. 0500 leaves the owner reading and entering the folder, but not
        // creating in it.
        m_mode = before.st_mode & 07777;
        m_set = true;
        return;
    }
    if (::geteuid() != 0) {
        m_whyNot = QStringLiteral("a full folder needs a file system of its own: root only");
        return;
    }
    if (kind == Kind::ReadOnly) {
        // Two calls are needed: Linux ignores the read-only flag while it makes a bind mount and
        // applies it only on a remount.
        if (::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) != 0) {
            m_whyNot = systemError("mount --bind");
            return;
        }
        // Set before the remount, so that the destructor unmounts the folder if that fails.
        m_mounted = true;
        if (::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr) != 0) {
            m_whyNot = systemError("mount -o remount,bind,ro");
            return;
        }
        m_set = true;
        return;
    }
    if (::mount("tmpfs", native.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") !=
        0) {
        m_whyNot = systemError("mount -t tmpfs");
        return;
    }
    m_mounted = true;
    QFile filler(path + QStringLiteral("/filler"));
    // Unbuffered, so that each write reaches the file system and its result shows when the space
    // is gone.
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        m_whyNot = filler.errorString();
        return;
    }
    const QByteArray block(4096, 'x');
    while (filler.write(block) > 0) {
    }
    m_set = true;
}

FolderFault::~FolderFault()
{
    const QByteArray native = QFile::encodeName(m_path);
    if (m_mounted && ::umount2(native.constData(), 0) != 0)
        ::umount2(native.constData(), MNT_DETACH); // still in use: gone once no longer
    if (m_mode != 0)
        ::chmod(native.constData(), m_mode);
}

#else

FolderFault::FolderFault(const QString& path, Kind) : m_path(path)
{
    m_whyNot = QStringLiteral("made for Linux only");
}

FolderFault::~FolderFault() = default;

#endif

} // namespace mivo::testsupport
