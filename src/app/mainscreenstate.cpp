#include "mainscreenstate.h"

#include "appstate.h"

#include <csvexport.h>
#include <lines.h>

#include <QPointer>
#include <QUrl>

namespace mivo::app
{

using relay::SessionFeed;

MainScreenState::MainScreenState(QObject* parent)
    : QObject(parent), m_server(m_times), m_feed(*AppState::instance()->database(), m_times)
{
    const RelaySettings& settings = AppState::instance()->relaySettings();
    m_feed.setRenewalPeriod(settings.renewalPeriod);
    m_feed.setBackoff(settings.retry);

    connect(&m_times, &relay::SessionTimes::appended, this, &MainScreenState::recordsAppended);
    connect(&m_output, &relay::OutputText::linePrepended, this, &MainScreenState::linePrepended);
    connect(&m_server, &relay::RelayServer::sentCountChanged, this,
            &MainScreenState::sentCountChanged);
    connect(&m_server, &relay::RelayServer::statusChanged, this,
            &MainScreenState::serverStatusChanged);
    connect(&m_server, &relay::RelayServer::listeningChanged, this, [this] {
        AppState::instance()->setServerListening(m_server.isListening());
        emit serverListeningChanged();
    });
    connect(&m_feed, &SessionFeed::stateChanged, this, &MainScreenState::feedStatusChanged);
}

MainScreenState::~MainScreenState()
{
    m_server.stop();
    m_feed.stop();
    if (AppState* state = AppState::instance())
        state->setServerListening(false);
}

QString MainScreenState::feedStatus() const
{
    switch (m_feed.state()) {
    case SessionFeed::State::Idle:
    case SessionFeed::State::Live:
        return {};
    case SessionFeed::State::Loading:
        return QStringLiteral("Loading the session ...");
    case SessionFeed::State::LoadRetrying:
        return QStringLiteral("Loading failed, retrying: ") + m_feed.reason();
    case SessionFeed::State::Connecting:
        return QStringLiteral("Connecting to live times ...");
    case SessionFeed::State::Reconnecting:
        return QStringLiteral("Live times interrupted, reconnecting: ") + m_feed.reason();
    }
    return {};
}

void MainScreenState::startListenToFirestoreSession()
{
    AppState* state = AppState::instance();
    if (!state->sessionNumber())
        return;
    const std::optional<QString> collection = state->sessionCollection(*state->sessionNumber());
    if (!collection)
        return;
    m_feed.start(*collection);
}

void MainScreenState::recordsAppended(qsizetype first, qsizetype count)
{
    for (qsizetype i = first; i < first + count; ++i)
        if (const auto line = relay::convertDocToMivoProtocol(m_times.at(i)))
            m_outputLines.prepend(QString::fromLatin1(*line));
    emit timesInSessionChanged();
}

void MainScreenState::socketStartListen(bool resendOld)
{
    if (m_server.isListening())
        return;
    const quint16 port = AppState::instance()->relaySettings().port;
    if (const std::optional<QString> failure = m_server.start(port)) {
        emit snackBarRequested(
            QStringLiteral("Unable to start the server on port %1: %2").arg(port).arg(*failure));
        return;
    }
    if (!resendOld)
        m_server.skipBacklog();
}

void MainScreenState::socketStopListen()
{
    m_server.stop();
}

void MainScreenState::saveFile()
{
    if (m_times.size() == 0)
        return;
    m_pendingCsv = relay::csvText(m_times.records());
    if (const SavePathChooser& chooser = AppState::instance()->savePathChooser()) {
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
    emit saveDialogRequested();
}

void MainScreenState::saveChosen(const QString& path)
{
    const std::optional<QByteArray> text = std::exchange(m_pendingCsv, std::nullopt);
    if (!text)
        return;
    if (path.isEmpty()) {
        emit snackBarRequested(QStringLiteral("Unable to save the file: no file was chosen"));
        return;
    }
    // The view's dialog answers with a file URL.
    const QString local =
        path.startsWith(QStringLiteral("file:")) ? QUrl(path).toLocalFile() : path;
    if (const auto failure = relay::writeFileAtomically(relay::csvPath(local), *text))
        emit snackBarRequested(QStringLiteral("Unable to save the file: ") + *failure);
}

void MainScreenState::saveCancelled()
{
    m_pendingCsv.reset();
}

} // namespace mivo::app
