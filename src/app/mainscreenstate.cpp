/*
 * Connects one session's relay to the main screen: relay signals become property changes, and
 * operator answers become relay calls or a saved file. The relay is built in the constructor from
 * what AppState holds, starts its feed when the QML component is complete, and is torn down in the
 * destructor. Texts are worked out from the relay's state on each read, so every change behind a
 * text needs its signal connected. Saving takes several turns: saveFile() makes the text, a dialog
 * asks for the path, and saveChosen() or saveCancelled() ends the wait.
 */
#include "mainscreenstate.h"

#include "appstate.h"
#include "savepathdialogstate.h"
#include "savetarget.h"

#include <csvexport.h>

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace mivo::app
{

using relay::SessionFeed;

namespace
{

// Reads AppState once, so a later change of number or user does not move this relay to another
// session. Without a number or a user it gets an empty collection path and no journal place.
std::unique_ptr<relay::SessionRelay> relayOfChosenSession()
{
    AppState* state = AppState::instance();
    std::optional<QString> collection;
    if (state->sessionNumber())
        collection = state->sessionCollection(*state->sessionNumber());
    auto relay = std::make_unique<relay::SessionRelay>(
        *state->database(), collection.value_or(QString()), state->relaySettings());
    if (collection)
        relay->setJournalPlace(state->journalPlace(*state->sessionNumber()));
    return relay;
}

} // namespace

// The output lines are built from the relay's times, so m_relay must stay declared before
// m_outputLines in the class.
MainScreenState::MainScreenState(QObject* parent)
    : QObject(parent), m_relay(relayOfChosenSession()), m_outputLines(m_relay->times())
{
    connect(&m_relay->times(), &relay::SessionTimes::appended, this,
            &MainScreenState::timesInSessionChanged);
    relay::RelayServer& server = m_relay->server();
    connect(&server, &relay::RelayServer::sentCountChanged, this,
            &MainScreenState::sentCountChanged);
    connect(&server, &relay::RelayServer::activeClientChanged, this,
            &MainScreenState::serverStatusChanged);
    // AppState is updated first, so handlers of the two signals below already see the shared flag.
    // The status text depends on listening as well as on the client, hence the second signal.
    connect(&server, &relay::RelayServer::listeningChanged, this, [this] {
        AppState::instance()->setServerListening(m_relay->server().isListening());
        emit serverListeningChanged();
        emit serverStatusChanged();
    });
    connect(&m_relay->feed(), &SessionFeed::stateChanged, this,
            &MainScreenState::feedStatusChanged);
    // The loading text includes the count, so each new count must refresh the feed texts too.
    connect(&m_relay->feed(), &SessionFeed::loadCountChanged, this,
            &MainScreenState::feedStatusChanged);
    connect(AppState::instance(), &AppState::sessionNumberChanged, this,
            &MainScreenState::sessionTextChanged);
    connect(
        m_relay.get(), &relay::SessionRelay::journalNotKept, this,
        [this](const QString& reason, bool leftBehind) {
            emit snackBarRequested(journalNotKeptSentence(reason, leftBehind));
        });
}

MainScreenState::~MainScreenState()
{
    // Nothing the relay says on its way out reaches a state that is going.
    QObject::disconnect(&m_relay->times(), nullptr, this, nullptr);
    QObject::disconnect(&m_relay->server(), nullptr, this, nullptr);
    QObject::disconnect(&m_relay->feed(), nullptr, this, nullptr);
    QObject::disconnect(m_relay.get(), nullptr, this, nullptr);
    // The relay goes before the shared flag is cleared. The handler that normally clears it was
    // disconnected above, so without the call below "Sign Out" and "Change" could go on waiting.
    m_relay.reset();
    // The instance is null when AppState was destroyed before this screen.
    if (AppState* state = AppState::instance())
        state->setServerListening(false);
}

// The match is exact and case-sensitive: "yes" or an empty text gives none, and startAnswered()
// then leaves the server alone.
std::optional<relay::SessionRelay::StartAnswer>
MainScreenState::startAnswerOf(const QString& answer)
{
    using StartAnswer = relay::SessionRelay::StartAnswer;
    if (answer == QLatin1String("Yes"))
        return StartAnswer::ResendOld;
    if (answer == QLatin1String("No"))
        return StartAnswer::OnlyNew;
    if (answer == QLatin1String("Continue"))
        return StartAnswer::Continue;
    return std::nullopt;
}

QString MainScreenState::resendSentenceFor(int lines)
{
    // Only a count of one has its own wording; 0 would read "0 times so far", which resendable()
    // lets the caller rule out beforehand.
    if (lines == 1)
        return QStringLiteral("This line goes to the timing application once more:");
    return QStringLiteral("This line and the later ones, %1 times so far, go to the timing "
                          "application once more:")
        .arg(lines);
}

QString MainScreenState::journalNotKeptSentence(const QString& reason, bool leftBehind)
{
    // A journal that stays on disk gets no further entries, so a later "Continue" would go by
    // outdated counts and send times again.
    if (leftBehind)
        return QStringLiteral("The relay runs without its journal (%1), and what it kept so far "
                              "cannot be removed: after a crash, answer \"Yes\", not "
                              "\"Continue\"")
            .arg(reason);
    return QStringLiteral("The relay runs without its journal (%1): after a crash, \"Continue\" "
                          "will not be offered")
        .arg(reason);
}

QString MainScreenState::sessionText() const
{
    return QStringLiteral("Timing Session ") + AppState::instance()->sessionNumberText();
}

QString MainScreenState::timesInSessionText() const
{
    return QStringLiteral("Times in Session: ") + QString::number(timesInSession());
}

QString MainScreenState::sentCountText() const
{
    return QStringLiteral("Sent to Socket: ") + QString::number(sentCount());
}

QString MainScreenState::feedText() const
{
    // An idle feed has an empty status, so the feed line is blank then, not marked live.
    return feedLive() ? QStringLiteral("\u25CF live") : feedStatus();
}

QString MainScreenState::serverStatus() const
{
    const relay::RelayServer& server = m_relay->server();
    // The order decides which text wins: off comes first, then a connected client, then a peer
    // that is not reading, and the address only when none of these holds.
    if (!server.isListening())
        return QStringLiteral("Server : OFF");
    if (const relay::SocketClient* client = server.activeClient())
        return client->peerText() + QStringLiteral(" is connected");
    if (!server.notReadingPeer().isEmpty())
        return server.notReadingPeer() + QStringLiteral(" is not reading");
    return QStringLiteral("Listen on 127.0.0.1 : ") + QString::number(server.port());
}

QString MainScreenState::feedStatus() const
{
    const SessionFeed& feed = m_relay->feed();
    const bool retrying = feed.state() == SessionFeed::State::LoadRetrying ||
                          feed.state() == SessionFeed::State::Reconnecting;
    // Tested before the switch, because both retrying states have their own texts there and would
    // hide the quota as the cause.
    if (retrying && feed.quotaExhausted())
        return QStringLiteral("Cloud quota used up, retrying each minute: ") + feed.reason();
    switch (feed.state()) {
    case SessionFeed::State::Idle:
    case SessionFeed::State::Live:
        return {};
    case SessionFeed::State::Loading:
    case SessionFeed::State::Connecting:
        // The initial load lasts until the live list has caught up once.
        if (feed.loadCount() > 0)
            return QStringLiteral("Loading the session ... ") + QString::number(feed.loadCount());
        return QStringLiteral("Loading the session ...");
    case SessionFeed::State::LoadRetrying:
        return QStringLiteral("Loading failed, retrying: ") + feed.reason();
    case SessionFeed::State::Reconnecting:
        return QStringLiteral("Live times interrupted, reconnecting: ") + feed.reason();
    }
    return {};
}

void MainScreenState::startListenToFirestoreSession()
{
    m_relay->startFeed();
}

ContinueOffer MainScreenState::continueOffer() const
{
    return ContinueOffer(m_relay->hadBefore());
}

void MainScreenState::startAnswered(const QString& answer)
{
    if (const auto start = startAnswerOf(answer))
        socketStartListen(*start);
}

void MainScreenState::socketStartListen(relay::SessionRelay::StartAnswer answer)
{
    const std::optional<QString> failure = m_relay->startServer(answer);
    if (!failure)
        return;
    // This reason is shown as it stands; other failures also name the port. There the reason is
    // filled in last, so a "%1" inside it is not replaced.
    if (*failure == relay::SessionRelay::heldElsewhereText)
        emit snackBarRequested(*failure);
    else
        emit snackBarRequested(QStringLiteral("Unable to start the server on port %1: %2")
                                   .arg(m_relay->settings().port)
                                   .arg(*failure));
}

qsizetype MainScreenState::positionOfLine(int line) const
{
    const relay::SessionTimes& times = m_relay->times();
    // The view's number is checked here, so a line outside 0 to lineCount() - 1 gives -1 and is
    // not looked up in the times.
    return line >= 0 && line < times.lineCount() ? times.positionOfLine(line) : -1;
}

int MainScreenState::resendCount(int line) const
{
    const qsizetype position = positionOfLine(line);
    const qsizetype had = m_relay->server().sentCount();
    // sentCount() is compared as a position: records before it were read, the one at it was not.
    if (position < 0 || position >= had)
        return 0;
    const relay::SessionTimes& times = m_relay->times();
    return int(times.lineCount() - times.linesBefore(position));
}

QString MainScreenState::resendSentence(int line) const
{
    return resendSentenceFor(resendCount(line));
}

void MainScreenState::resendFrom(int line)
{
    const qsizetype position = positionOfLine(line);
    // The relay is not asked about a missing line, and its own refusal leads to the same message.
    if (position < 0 || !m_relay->resendFrom(position))
        emit snackBarRequested(QStringLiteral(
            "Nothing was resent: the timing application has not read that line yet"));
}

void MainScreenState::socketStopListen()
{
    m_relay->stopServer();
}

void MainScreenState::saveFile()
{
    if (m_relay->times().size() == 0)
        return;
    // Replaces any text still waiting from an earlier save, so the next answer writes the newest
    // one.
    m_pendingCsv = m_relay->csvText();
    if (const SavePathChooser& chooser = AppState::instance()->savePathChooser()) {
        // The chooser may answer after the screen has gone; the guarded pointer is null then and
        // the answer is dropped.
        chooser([guard = QPointer<MainScreenState>(this)](std::optional<QString> path) {
            if (!guard)
                return;
            if (path)
                guard->saveChosen(*path);
            else
                guard->saveCancelled();
        });
        return;
    }
    if (SavePathDialogState::platformDialog())
        emit platformSaveDialogRequested();
    else
        emit saveDialogRequested();
}

void MainScreenState::saveChosen(const QString& chosen)
{
    // Nothing is waiting after a cancel, a refusal or a write, so a repeated answer does nothing.
    if (!m_pendingCsv)
        return;
    const SaveTarget target = SaveTarget::of(chosen, chosen);
    // This refusal and the two below drop the text, so the operator has to begin again with
    // saveFile().
    if (target.path.isEmpty()) {
        m_pendingCsv.reset();
        emit snackBarRequested(QStringLiteral("Unable to save the file: no file was chosen"));
        return;
    }
    if (target.folder) {
        m_pendingCsv.reset();
        emit snackBarRequested(QStringLiteral("Unable to save the file: \"%1\" is a folder")
                                   .arg(QDir::toNativeSeparators(target.path)));
        return;
    }
    if (!target.foreignLink.isEmpty()) {
        m_pendingCsv.reset();
        emit snackBarRequested(QStringLiteral("Unable to save the file: ") +
                               relay::foreignLinkReason(target.foreignLink));
        return;
    }
    if (target.askFirst) { // the text waits for the answer
        // The answer comes back through this same method, which would ignore it if the text had
        // been dropped here.
        emit replaceQuestionRequested(target.path);
        return;
    }
    // Taken out of the member before writing, so a failed write leaves nothing pending either.
    const QByteArray text = *std::exchange(m_pendingCsv, std::nullopt);
    if (const auto failure = relay::writeFileAtomically(target.path, text)) {
        emit snackBarRequested(QStringLiteral("Unable to save the file: ") + *failure);
        return;
    }
    // The file holds the times there were at "Save to File": say how many went into it.
    const qsizetype times = text.count('\n') - 1; // below the header
    // A header and three rows have four line ends, so 4 - 1 gives "Saved 3 times". The file name
    // is filled in last, so a percent sign in it is not taken for a placeholder.
    emit snackBarRequested(QStringLiteral("Saved %1 %2 to %3")
                               .arg(times)
                               .arg(times == 1 ? QStringLiteral("time") : QStringLiteral("times"))
                               .arg(QFileInfo(target.path).fileName()));
}

void MainScreenState::saveCancelled()
{
    // Without this, a late saveChosen() would still write the cancelled text.
    m_pendingCsv.reset();
}

} // namespace mivo::app
