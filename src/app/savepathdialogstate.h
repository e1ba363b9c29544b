#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

namespace mivo::app
{

/// The save dialog's state where the platform has no file dialog of its own (Qt's stand-in
/// cannot take a new file name for saving here): where a typed name leads, which file is then
/// written (".csv" added by the export's rule) and whether that would replace a file.
class SavePathDialogState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    /// True when the platform shows its own file dialog; the view then uses that one.
    Q_PROPERTY(bool platformDialog READ platformDialog CONSTANT)
    /// Where a name without a folder goes: the user's documents folder.
    Q_PROPERTY(QString folder READ folder CONSTANT)

public:
    using QObject::QObject;

    static bool platformDialog();
    static QString folder();

    /// The absolute path a typed name stands for ("~/" is the home folder, a bare name goes
    /// into folder()); empty when nothing was typed.
    Q_INVOKABLE static QString resolve(const QString& typed);
    /// The file the export writes for a chosen path: the path with ".csv" added unless its
    /// last "."-piece is exactly "csv". The replace question is about this file.
    Q_INVOKABLE static QString csvPath(const QString& chosen);
    /// resolve(), then csvPath(); empty when nothing was typed.
    Q_INVOKABLE static QString target(const QString& typed);
    /// The local path of a file URL (or of a plain path, unchanged).
    Q_INVOKABLE static QString localPath(const QUrl& url);
    /// True when something (a file or a folder) is at that path already.
    Q_INVOKABLE static bool exists(const QString& path);
};

} // namespace mivo::app
