#pragma once

#include <QFile>
#include <QString>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace mivo::testsupport
{

/// The user the links of anotherUsersLink() belong to: "nobody", on Debian.
constexpr unsigned anotherUser = 65534;

/// Makes `link` a symbolic link to `target` (as given: relative to the link's folder, or
/// absolute) that another user of this computer owns, as if that user had made it in a folder
/// every user may write to. Root only: a user cannot give a file away. False, with nothing left
/// behind, where that cannot be done.
inline bool anotherUsersLink(const QString& target, const QString& link)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(link);
    if (::geteuid() == anotherUser ||
        ::symlink(QFile::encodeName(target).constData(), native.constData()) != 0)
        return false;
    if (::lchown(native.constData(), anotherUser, anotherUser) == 0)
        return true;
    ::unlink(native.constData());
    return false;
#else
    Q_UNUSED(target);
    Q_UNUSED(link);
    return false;
#endif
}

} // namespace mivo::testsupport
