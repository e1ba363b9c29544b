#include "csvexport.h"

#include "foreignlink.h"
#include "lines.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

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
    if (const QString link = foreignLinkOn(path); !link.isEmpty())
        return foreignLinkReason(link);
    // The file replaced, where the operator's links lead (as QSaveFile follows them): the new
    // one gets its permissions, not those of a new file. The user's own flags say what this
    // process may do, not what the file allows.
    const QFileInfo replaced(path);
    std::optional<QFileDevice::Permissions> permissions;
    if (replaced.exists() && !replaced.isDir())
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

} // namespace mivo::relay
