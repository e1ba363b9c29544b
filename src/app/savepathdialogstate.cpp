#include "savepathdialogstate.h"

#include <csvexport.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformtheme.h>

namespace mivo::app
{

bool SavePathDialogState::platformDialog()
{
    const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    return theme && theme->usePlatformNativeDialog(QPlatformTheme::FileDialog);
}

QString SavePathDialogState::folder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() ? QDir::homePath() : documents;
}

QString SavePathDialogState::resolve(const QString& typed)
{
    QString path = typed.trimmed();
    if (path.isEmpty())
        return {};
    if (path == u'~' || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    if (QDir::isRelativePath(path))
        path = QDir(folder()).filePath(path);
    return QDir::cleanPath(path);
}

QString SavePathDialogState::csvPath(const QString& chosen)
{
    return chosen.isEmpty() ? QString() : relay::csvPath(chosen);
}

QString SavePathDialogState::target(const QString& typed)
{
    return csvPath(resolve(typed));
}

QString SavePathDialogState::localPath(const QUrl& url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

bool SavePathDialogState::exists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

} // namespace mivo::app
