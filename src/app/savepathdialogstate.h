#pragma once

#include <QObject>
#include <QQmlEngine>

namespace mivo::app
{

/// The save dialog's state where the platform has no file dialog of its own (Qt's stand-in
/// cannot take a new file name for saving here): where a typed name leads, and whether it
/// would replace a file.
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
    /// True when something (a file or a folder) is at that path already.
    Q_INVOKABLE static bool exists(const QString& path);
};

} // namespace mivo::app
