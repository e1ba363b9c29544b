/*
 * Turns the typed text into a file path and decides at each save whether to refuse, ask or choose.
 * save() resolves the text and ends in a folder hint, in a question remembered in m_askedAbout, or
 * in chosen(). A second save() on unchanged text finds its target already asked about and goes
 * through, while edit() forgets both the question and the hint.
 */
#include "savepathdialogstate.h"

#include "savetarget.h"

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
    // Only the tilde is cut, so "~/a" keeps its slash after the home folder; "~name" is taken as
    // an ordinary relative name.
    if (path == u'~' || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    if (QDir::isRelativePath(path))
        path = QDir(folder()).filePath(path);
    // This also drops a trailing separator, so save() has to look for one in the typed text.
    return QDir::cleanPath(path);
}

QString SavePathDialogState::hint() const
{
    if (!m_folderNamed.isEmpty())
        return QStringLiteral("\"%1\" is a folder: add a file name to it").arg(m_folderNamed);
    if (replacing())
        return QStringLiteral("The file exists already: \"Save\" again replaces it.");
    return QStringLiteral("A name without a folder goes into ") + folder();
}

void SavePathDialogState::preset(const QString& path)
{
    m_preset = path;
}

void SavePathDialogState::opened()
{
    // The preset serves one opening only; the next starts empty unless preset() is called again.
    m_text = std::exchange(m_preset, QString());
    emit textChanged();
    setFolderNamed({});
    setAskedAbout(m_text);
}

void SavePathDialogState::edit(const QString& typed)
{
    m_text = typed;
    emit textChanged();
    setFolderNamed({});
    // The answer held for the earlier name must not let another file be replaced unasked.
    setAskedAbout({});
}

void SavePathDialogState::setFolderNamed(const QString& folder)
{
    if (m_folderNamed == folder)
        return;
    m_folderNamed = folder;
    // hint() depends on the folder as well as on the question, and both share this signal.
    emit replacingChanged();
}

void SavePathDialogState::save()
{
    const QString resolved = resolve(m_text);
    // "." or a folder's name (or one ending in a separator) names no file: without this the
    // export would write "<folder>.csv" beside it.
    const QString typed = m_text.trimmed();
    if (!resolved.isEmpty() && (typed.endsWith(u'/') || typed.endsWith(u'\\') ||
                                QFileInfo(resolved).isDir())) {
        setFolderNamed(QDir::toNativeSeparators(resolved));
        return;
    }
    const SaveTarget target = SaveTarget::of(resolved, m_askedAbout);
    if (target.path.isEmpty())
        return;
    if (target.askFirst) {
        // The final path is remembered, not the typed text, because the extension may have been
        // added to it.
        setAskedAbout(target.path);
        return;
    }
    emit chosen(target.path);
}

void SavePathDialogState::setAskedAbout(const QString& path)
{
    if (m_askedAbout == path)
        return;
    m_askedAbout = path;
    emit replacingChanged();
}

} // namespace mivo::app
