#include "foreignlink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <vector>
#include <windows.h>
#else
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo::relay
{

namespace
{

/// What is at a path, the path's last piece not followed.
struct Entry {
    bool isLink = false;
    bool trusted = true; ///< the operator's, or the system's own
    QString target;      ///< as the link holds it
};

#ifdef Q_OS_WIN

/// Whether the file system object at `path` itself (not what it points to) belongs to the
/// user this program runs as, to SYSTEM, or to the Administrators. False when that cannot be
/// told.
bool ownedByOperatorOrSystem(const QString& path)
{
    const HANDLE file =
        CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()), READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool told = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
    CloseHandle(file);
    bool trusted = false;
    if (told && owner) {
        trusted = IsWellKnownSid(owner, WinLocalSystemSid) ||
                  IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
        HANDLE token = nullptr;
        if (!trusted && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD size = 0;
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            std::vector<char> user(size);
            if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size))
                trusted = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
            CloseHandle(token);
        }
    }
    if (descriptor)
        LocalFree(descriptor);
    return trusted;
}

Entry entryAt(const QString& path)
{
    Entry entry;
    const QFileInfo file(path);
    if (!file.isSymbolicLink() && !file.isJunction())
        return entry;
    entry.isLink = true;
    entry.target = file.isJunction() ? file.junctionTarget() : file.symLinkTarget();
    entry.trusted = ownedByOperatorOrSystem(path);
    return entry;
}

/// How much of an absolute path is its root: "C:/", or "//server/share/".
qsizetype rootLength(const QString& path)
{
    if (!path.startsWith(QLatin1String("//")))
        return std::min<qsizetype>(3, path.size());
    const qsizetype server = path.indexOf(u'/', 2);
    const qsizetype share = server < 0 ? -1 : path.indexOf(u'/', server + 1);
    return share < 0 ? path.size() : share + 1;
}

#else

Entry entryAt(const QString& path)
{
    Entry entry;
    const QByteArray native = QFile::encodeName(path);
    struct stat status = {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return entry;
    entry.isLink = true;
    entry.trusted = status.st_uid == ::geteuid() || status.st_uid == 0;
    char target[PATH_MAX];
    const ssize_t size = ::readlink(native.constData(), target, sizeof target);
    if (size > 0)
        entry.target = QFile::decodeName(QByteArray(target, size));
    return entry;
}

qsizetype rootLength(const QString&)
{
    return 1;
}

#endif

} // namespace

QString foreignLinkOn(const QString& path, QString* resolved)
{
    QString absolute = QDir::fromNativeSeparators(path);
    if (QDir::isRelativePath(absolute))
        absolute = QDir::currentPath() + u'/' + absolute;
    // The path walked so far has no link in it: ".." after it is its folder, as for the system.
    qsizetype root = rootLength(absolute);
    QString walked = absolute.left(root);
    QStringList pieces = absolute.mid(root).split(u'/', Qt::SkipEmptyParts);
    int followed = 0;
    while (!pieces.isEmpty()) {
        const QString piece = pieces.takeFirst();
        if (piece == u".")
            continue;
        if (piece == u"..") {
            walked.truncate(std::max(root, walked.lastIndexOf(u'/')));
            continue;
        }
        const QString next = walked.endsWith(u'/') ? walked + piece : walked + u'/' + piece;
        const Entry entry = entryAt(next);
        if (!entry.isLink) {
            walked = next;
            continue;
        }
        if (!entry.trusted)
            return next;
        // A loop, or a link that says nothing: the write itself fails there.
        if (++followed > 40 || entry.target.isEmpty()) {
            if (resolved)
                *resolved = next;
            return {};
        }
        const QString target = QDir::fromNativeSeparators(entry.target);
        QStringList ahead = target.split(u'/', Qt::SkipEmptyParts);
        if (!QDir::isRelativePath(target)) {
            root = rootLength(target);
            walked = target.left(root);
            ahead = target.mid(root).split(u'/', Qt::SkipEmptyParts);
        }
        pieces = ahead + pieces;
    }
    if (resolved)
        *resolved = walked;
    return {};
}

} // namespace mivo::relay
