#include "savetarget.h"

#include <csvexport.h>
#include <foreignlink.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace mivo::app
{

QString SaveTarget::localPath(const QString& chosen)
{
    // A URL (a scheme of two letters or more: "C:" is a drive) must name a file on this computer;
    // anything else (another host, the web, a share) is no file this program writes.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (!scheme.match(chosen).hasMatch())
        return chosen;
    const QUrl url(chosen);
    if (!url.isLocalFile() || !url.host().isEmpty())
        return {};
    return url.toLocalFile();
}

SaveTarget SaveTarget::of(const QString& chosen, const QString& askedAbout)
{
    const QString local = localPath(chosen);
    if (local.isEmpty())
        return {};
    // A name that is no file's ("dir/", ".", "..") names a folder; so does a ".csv" name that
    // a folder has.
    const QString name = QFileInfo(local).fileName();
    if (local.endsWith(u'/') || local.endsWith(QDir::separator()) || name == u"." ||
        name == u"..")
        return {local, false, true};
    const QString path = relay::csvPath(local);
    if (QString link = relay::foreignLinkOn(path); !link.isEmpty())
        return {path, false, false, std::move(link)};
    // The operator's own links are followed: what they lead to is asked about, or made.
    if (QFileInfo(path).isDir())
        return {path, false, true};
    return {path, path != localPath(askedAbout) && QFileInfo::exists(path)};
}

} // namespace mivo::app
