#pragma once

#include "outputlines.h"

#include <sessionrelay.h>

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <memory>
#include <optional>

namespace mivo::app
{

/// The main screen's state: the relay of the chosen session, adapted for the view (its
/// counters, the operator's texts, the output box's lines) and the save dialog's turn. Every
/// visit of the screen makes a new one; it starts the feed when the view is complete and stops
/// everything when destroyed.
class MainScreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)

    /// Records in the session ("Times in Session").
    Q_PROPERTY(int timesInSession READ timesInSession NOTIFY timesInSessionChanged)
    Q_PROPERTY(int sentCount READ sentCount NOTIFY sentCountChanged)
    Q_PROPERTY(QString serverStatus READ serverStatus NOTIFY serverStatusChanged)
    Q_PROPERTY(bool serverListening READ serverListening NOTIFY serverListeningChanged)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY timesInSessionChanged)
    /// What the feed is doing: empty while all is well, else a short text for the operator.
    Q_PROPERTY(QString feedStatus READ feedStatus NOTIFY feedStatusChanged)
    Q_PROPERTY(bool feedLive READ feedLive NOTIFY feedStatusChanged)
    /// The lines of the output box, newest first.
    Q_PROPERTY(mivo::app::OutputLines* outputLines READ outputLines CONSTANT)

public:
    explicit MainScreenState(QObject* parent = nullptr);
    ~MainScreenState() override;

    int timesInSession() const { return int(m_relay->times().size()); }
    int sentCount() const { return int(m_relay->server().sentCount()); }
    QString serverStatus() const;
    bool serverListening() const { return m_relay->server().isListening(); }
    bool saveEnabled() const { return m_relay->times().size() > 0; }
    QString feedStatus() const;
    bool feedLive() const { return m_relay->feed().state() == relay::SessionFeed::State::Live; }
    OutputLines* outputLines() { return &m_outputLines; }

    relay::SessionRelay& relay() { return *m_relay; }

    void classBegin() override {}
    void componentComplete() override { startListenToFirestoreSession(); }

    /// Loads the chosen session and follows it (nothing while nobody is signed in).
    Q_INVOKABLE void startListenToFirestoreSession();
    /// Starts the relay server. `resendOld` false ("No Only New"): the next client starts with
    /// the records that come after this moment. A failure is reported by snackBarRequested.
    Q_INVOKABLE void socketStartListen(bool resendOld);
    /// What the session's journal says clients had: [lines sent, records passed without their
    /// lines], or an empty list when it has no usable one ("Continue" is then not offered).
    Q_INVOKABLE QVariantList hadBefore();
    /// "Continue": starts the relay server for the records no client has had by the journal.
    Q_INVOKABLE void socketContinueListen();
    /// How many lines go to the client again when the operator resends from `line` (counted
    /// from the session's oldest line, see OutputLines::lineOfRow): that line and every later
    /// one so far. 0 when the timing application has not read that line yet.
    Q_INVOKABLE int resendCount(int line) const;
    /// "Resend from here": the record of that line and every later one go to the client again.
    Q_INVOKABLE void resendFrom(int line);
    Q_INVOKABLE void socketStopListen();
    /// "Save to File": the CSV text is made now; the file is chosen and written after.
    Q_INVOKABLE void saveFile();
    /// The operator chose where to save (a path or a file URL). Writes the text made by
    /// saveFile(); a failure, an empty path included, is reported by snackBarRequested.
    Q_INVOKABLE void saveChosen(const QString& path);
    /// The operator cancelled the save dialog: nothing is written.
    Q_INVOKABLE void saveCancelled();

signals:
    void timesInSessionChanged();
    void sentCountChanged();
    void serverStatusChanged();
    void serverListeningChanged();
    void feedStatusChanged();
    /// The view opens its save dialog and answers with saveChosen().
    void saveDialogRequested();
    void snackBarRequested(const QString& text);

private:
    void startServer(relay::SessionRelay::StartAnswer answer);
    /// The session position of the record of `line`, -1 for none.
    qsizetype positionOfLine(int line) const;

    std::unique_ptr<relay::SessionRelay> m_relay;
    OutputLines m_outputLines;
    std::optional<QByteArray> m_pendingCsv;
};

} // namespace mivo::app
