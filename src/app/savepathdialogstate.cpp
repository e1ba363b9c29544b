#include "savepathdialogstate.h"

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

bool SavePathDialogState::exists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

} // namespace mivo::app
