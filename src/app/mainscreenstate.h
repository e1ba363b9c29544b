#pragma once

#include "outputlines.h"

#include <outputtext.h>
#include <relayserver.h>
#include <sessionfeed.h>
#include <sessiontimes.h>

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <optional>

namespace mivo::app
{

/// The main screen's state: the session's records, counters and lines, the live feed that
/// fills them and the relay server that hands them on. Every visit of the screen makes a new
/// one; it starts the feed when the view is complete and stops everything when destroyed.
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

    int timesInSession() const { return int(m_times.size()); }
    int receivedCount() const { return int(m_feed.receivedCount()); }
    int sentCount() const { return int(m_server.sentCount()); }
    QString serverStatus() const { return m_server.status(); }
    bool serverListening() const { return m_server.isListening(); }
    bool saveEnabled() const { return m_times.size() > 0; }
    QString feedStatus() const;
    bool feedLive() const { return m_feed.state() == relay::SessionFeed::State::Live; }

    const relay::SessionTimes& sessionTimes() const { return m_times; }
    const relay::OutputText& output() const { return m_output; }
    OutputLines* outputLines() { return &m_outputLines; }
    relay::SessionFeed& feed() { return m_feed; }
    relay::RelayServer& server() { return m_server; }
    /// Every line so far, newest first.
    Q_INVOKABLE QString outputText() const { return m_output.text(); }

    void classBegin() override {}
    void componentComplete() override { startListenToFirestoreSession(); }

    /// Loads the chosen session and follows it (nothing while nobody is signed in).
    Q_INVOKABLE void startListenToFirestoreSession();
    /// Starts the relay server. `resendOld` false ("No Only New"): the next client starts with
    /// the records that come after this moment. A failure is reported by snackBarRequested.
    Q_INVOKABLE void socketStartListen(bool resendOld);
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
    /// A new line for the top of the output box.
    void linePrepended(const QString& line);
    /// The view opens its save dialog and answers with saveChosen().
    void saveDialogRequested();
    void snackBarRequested(const QString& text);

private:
    void recordsAppended(qsizetype first, qsizetype count);

    relay::SessionTimes m_times;
    relay::OutputText m_output;
    OutputLines m_outputLines{m_output};
    relay::RelayServer m_server;
    relay::SessionFeed m_feed;
    std::optional<QByteArray> m_pendingCsv;
};

} // namespace mivo::app
