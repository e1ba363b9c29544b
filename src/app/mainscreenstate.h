#pragma once

#include "continueoffer.h"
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
/// counters, the operator's texts, the output box's lines), what the dialogs' answers mean and
/// the save dialog's turn. Every visit of the screen makes a new one; it starts the feed when
/// the view is complete and stops everything when destroyed.
class MainScreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)

    /// "Timing Session " and the chosen number.
    Q_PROPERTY(QString sessionText READ sessionText NOTIFY sessionTextChanged)
    /// Records in the session ("Times in Session").
    Q_PROPERTY(int timesInSession READ timesInSession NOTIFY timesInSessionChanged)
    Q_PROPERTY(QString timesInSessionText READ timesInSessionText NOTIFY timesInSessionChanged)
    Q_PROPERTY(int sentCount READ sentCount NOTIFY sentCountChanged)
    Q_PROPERTY(QString sentCountText READ sentCountText NOTIFY sentCountChanged)
    Q_PROPERTY(QString serverStatus READ serverStatus NOTIFY serverStatusChanged)
    Q_PROPERTY(bool serverListening READ serverListening NOTIFY serverListeningChanged)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY timesInSessionChanged)
    /// What the feed is doing: empty while all is well, else a short text for the operator.
    Q_PROPERTY(QString feedStatus READ feedStatus NOTIFY feedStatusChanged)
    Q_PROPERTY(bool feedLive READ feedLive NOTIFY feedStatusChanged)
    /// What the feed line shows: a quiet mark while live times come in, else feedStatus.
    Q_PROPERTY(QString feedText READ feedText NOTIFY feedStatusChanged)
    /// The lines of the output box, newest first.
    Q_PROPERTY(mivo::app::OutputLines* outputLines READ outputLines CONSTANT)

public:
    explicit MainScreenState(QObject* parent = nullptr);
    ~MainScreenState() override;

    /// The Start dialog's answer for its text: "Yes", "No" ("No Only New") or "Continue";
    /// none for any other.
    static std::optional<relay::SessionRelay::StartAnswer> startAnswerOf(const QString& answer);
    /// The resend question's sentence, for `lines` lines that go again.
    static QString resendSentenceFor(int lines);
    /// What the operator is told when the session's journal cannot be kept, for the system's
    /// `reason`.
    static QString journalNotKeptSentence(const QString& reason, bool leftBehind = false);

    QString sessionText() const;
    int timesInSession() const { return int(m_relay->times().size()); }
    QString timesInSessionText() const;
    int sentCount() const { return int(m_relay->server().sentCount()); }
    QString sentCountText() const;
    QString serverStatus() const;
    bool serverListening() const { return m_relay->server().isListening(); }
    bool saveEnabled() const { return m_relay->times().size() > 0; }
    QString feedStatus() const;
    bool feedLive() const { return m_relay->feed().state() == relay::SessionFeed::State::Live; }
    QString feedText() const;
    OutputLines* outputLines() { return &m_outputLines; }

    relay::SessionRelay& relay() { return *m_relay; }

    void classBegin() override {}
    void componentComplete() override { startListenToFirestoreSession(); }

    /// Loads the chosen session and follows it (nothing while nobody is signed in).
    Q_INVOKABLE void startListenToFirestoreSession();
    /// Starts the relay server, queuing for its clients the records the answer says (see
    /// SessionRelay::StartAnswer). A failure is reported by snackBarRequested.
    void socketStartListen(relay::SessionRelay::StartAnswer answer);
    /// The Start dialog's "Continue", from what the session's journal says clients had.
    Q_INVOKABLE mivo::app::ContinueOffer continueOffer() const;
    /// The Start dialog closed with this answer, as it stands (see startAnswerOf): starts the
    /// relay server for it. An answer the dialog does not give starts nothing.
    Q_INVOKABLE void startAnswered(const QString& answer);
    /// How many lines go to the client again when the operator resends from `line` (counted
    /// from the session's oldest line, see OutputLines::lineOfRow): that line and every later
    /// one so far. 0 when the timing application has not read that line yet (or no line).
    int resendCount(int line) const;
    /// Whether "Resend from here" can send `line` again.
    Q_INVOKABLE bool resendable(int line) const { return resendCount(line) > 0; }
    /// The resend question for `line`: how many lines go to the timing application once more.
    Q_INVOKABLE QString resendSentence(int line) const;
    /// "Resend from here": the record of that line and every later one go to the client again.
    Q_INVOKABLE void resendFrom(int line);
    Q_INVOKABLE void socketStopListen();
    /// "Save to File": the CSV text is made now; the file is chosen and written after.
    Q_INVOKABLE void saveFile();
    /// A save dialog's answer: the file the operator chose (a path or a file URL), whose
    /// replacing that dialog has asked about. Writes the text made by saveFile() to the file of
    /// the export's rule (SaveTarget), unless that is another file that exists:
    /// replaceQuestionRequested then asks first. A failure, an empty path included, is
    /// reported by snackBarRequested.
    Q_INVOKABLE void saveChosen(const QString& chosen);
    /// The operator cancelled the save dialog: nothing is written.
    Q_INVOKABLE void saveCancelled();

signals:
    void sessionTextChanged();
    void timesInSessionChanged();
    void sentCountChanged();
    void serverStatusChanged();
    void serverListeningChanged();
    void feedStatusChanged();
    /// The view opens the platform's save dialog and answers with saveChosen().
    void platformSaveDialogRequested();
    /// The view opens the program's own save dialog (where the platform has none) and answers
    /// with saveChosen().
    void saveDialogRequested();
    /// The file to write exists and no dialog has asked about it: the view's own dialog opens
    /// on it, asking, and answers with saveChosen().
    void replaceQuestionRequested(const QString& path);
    void snackBarRequested(const QString& text);

private:
    /// The session position of the record of `line`, -1 for none.
    qsizetype positionOfLine(int line) const;

    std::unique_ptr<relay::SessionRelay> m_relay;
    OutputLines m_outputLines;
    std::optional<QByteArray> m_pendingCsv;
};

} // namespace mivo::app
