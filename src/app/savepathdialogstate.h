#pragma once

#include <QObject>
#include <QQmlEngine>

namespace mivo::app
{

/// The state of the program's own save dialog, used where the platform has no file dialog of
/// its own (Qt's stand-in cannot take a new file name for saving here): the typed name, where
/// it leads, and the question before a file is replaced. "Save" on a name whose file (".csv"
/// added by the export's rule) exists only asks; a second "Save" on it replaces the file.
class SavePathDialogState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    /// What the field holds when the dialog opens.
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY textChanged)
    /// The next "Save" replaces a file that exists; the operator has been told.
    Q_PROPERTY(bool replacing READ replacing NOTIFY replacingChanged)
    /// The line under the field: where a bare name goes, that "Save" again replaces the file, or
    /// that the name typed is a folder's.
    Q_PROPERTY(QString hint READ hint NOTIFY replacingChanged)
    /// The last "Save" was given a folder, not a file; the hint says so.
    Q_PROPERTY(bool folderNamed READ folderNamed NOTIFY replacingChanged)

public:
    using QObject::QObject;

    /// True when the platform shows its own file dialog; the main screen then uses that one.
    static bool platformDialog();
    /// Where a name without a folder goes: the user's documents folder.
    static QString folder();
    /// The absolute path a typed name stands for ("~/" is the home folder, a bare name goes
    /// into folder()); empty when nothing was typed.
    static QString resolve(const QString& typed);

    QString text() const { return m_text; }
    bool saveEnabled() const { return !m_text.trimmed().isEmpty(); }
    bool replacing() const { return !m_askedAbout.isEmpty(); }
    QString hint() const;
    bool folderNamed() const { return !m_folderNamed.isEmpty(); }

    /// The next opening starts on this file, which exists and whose replacing the operator has
    /// been asked about already: "Save" replaces it.
    Q_INVOKABLE void preset(const QString& path);
    /// The dialog opened: the field starts empty, or with the preset file.
    Q_INVOKABLE void opened();
    /// The operator changed the field's text.
    Q_INVOKABLE void edit(const QString& typed);
    /// "Save" pressed: chosen() with the file to write, or, for a file that exists and that
    /// the operator has not been asked about, the question (replacing) instead; for a folder,
    /// the hint says so and nothing is chosen.
    Q_INVOKABLE void save();

signals:
    void textChanged();
    void replacingChanged();
    /// The file to write, ".csv" added where the export adds it; the dialog closes.
    void chosen(const QString& path);

private:
    void setAskedAbout(const QString& path);
    void setFolderNamed(const QString& folder);

    QString m_text;
    QString m_askedAbout;
    QString m_preset;
    QString m_folderNamed; ///< the folder the last "Save" was given instead of a file
};

} // namespace mivo::app
