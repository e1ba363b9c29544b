#include "csvexport.h"

#include "foreignlink.h"
#include "lines.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo::relay
{

QByteArray csvText(const cloud::DocumentList& records)
{
    QByteArray text = QByteArrayLiteral("TN,Bib,Sqn,Chanel,time,days\t\r\n");
    text.reserve(text.size() + records.size() * 40);
    for (const cloud::Document& record : records) {
        if (const std::optional<QByteArray> line = convertDocToCsv(record))
            text.append(*line);
    }
    return text;
}

QByteArray csvText(const QList<TimeRecord>& records)
{
    QByteArray text = QByteArrayLiteral("TN,Bib,Sqn,Chanel,time,days\t\r\n");
    text.reserve(text.size() + records.size() * 40);
    for (const TimeRecord& record : records) {
        if (const std::optional<QByteArray> line = convertDocToCsv(record.document))
            text.append(*line);
    }
    return text;
}

QString csvPath(const QString& chosen)
{
    const QStringView lastPiece = QStringView(chosen).mid(chosen.lastIndexOf(u'.') + 1);
    if (lastPiece == u"csv")
        return chosen;
    return chosen + QStringLiteral(".csv");
}

QString foreignLinkReason(const QString& link)
{
    return QStringLiteral("\"%1\" is another user's link").arg(QDir::toNativeSeparators(link));
}

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QString resolved;
    if (const QString link = foreignLinkOn(path, &resolved); !link.isEmpty())
        return foreignLinkReason(link);
    // Where the operator's links lead, written without following any link found there now.
    return replaceFileAt(resolved.isEmpty() ? path : resolved, bytes);
}

#ifdef Q_OS_UNIX

namespace
{

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// A new file beside the old one, written whole and synced, then renamed over it: rename()
// replaces the entry at `path` (a link too) and never writes through it.
std::optional<QString> replaceFileAt(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    // The file replaced (not what a link there leads to) gives the new one its permissions and
    // group: a file kept from others stays so, a read-only one stays read-only.
    struct stat replaced = {};
    const bool exists = ::lstat(target.constData(), &replaced) == 0;
    if (exists && S_ISDIR(replaced.st_mode))
        return QStringLiteral("\"%1\" is a folder").arg(QDir::toNativeSeparators(path));
    const bool replacing = exists && S_ISREG(replaced.st_mode);
    int fd = -1;
    QByteArray temporary;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                      QStringLiteral(".%1.tmp").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0')));
        // The system's umask applies to a new file's mode, as for any file the program makes.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
        if (fd < 0 && errno != EEXIST)
            return systemError();
    }
    if (fd < 0)
        return systemError();
    const auto fail = [&] {
        const QString reason = systemError();
        ::close(fd);
        ::unlink(temporary.constData());
        return reason;
    };
    if (replacing) {
        mode_t mode = replaced.st_mode & 07777;
        // A group the file cannot be given keeps nothing of the old one's rights.
        if (::fchown(fd, uid_t(-1), replaced.st_gid) != 0)
            mode &= ~mode_t(S_IRWXG);
        if (::fchmod(fd, mode) != 0)
            return fail();
    }
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail();
        done += n;
    }
    if (::fsync(fd) != 0)
        return fail();
    if (::close(fd) != 0) {
        const QString reason = systemError();
        ::unlink(temporary.constData());
        return reason;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const QString reason = systemError();
        ::unlink(temporary.constData());
        return reason;
    }
    // The rename itself on the disk too.
    const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return std::nullopt;
}

#else

std::optional<QString> replaceFileAt(const QString& path, const QByteArray& bytes)
{
    // The file replaced keeps what Windows keeps of its permissions: the read-only flag.
    const QFileInfo replaced(path);
    if (replaced.isDir())
        return QStringLiteral("\"%1\" is a folder").arg(QDir::toNativeSeparators(path));
    std::optional<QFileDevice::Permissions> permissions;
    if (replaced.exists())
        permissions = replaced.permissions() &
                      ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    QSaveFile file(path);
    // Unbuffered: a write that fails only when the buffer is flushed would otherwise go
    // unnoticed, and commit() would put the cut-off file in place of the old one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    if (file.write(bytes) != bytes.size() || (permissions && !file.setPermissions(*permissions))) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

#endif

} // namespace mivo::relay
