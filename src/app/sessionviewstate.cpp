#include "sessionviewstate.h"

#include "appstate.h"
#include "sessionclearing.h"

#include <sessionrelay.h>

#include <QMetaObject>

namespace mivo::app
{

const QString SessionViewState::unreachableText =
    QStringLiteral("Unable to access the server.\nCheck your internet connection.");

SessionViewState::SessionViewState(QObject* parent) : QObject(parent)
{
    AppState* state = AppState::instance();
    m_text = state->sessionNumberText();
    m_cursorPosition = int(m_text.size());
    connect(state, &AppState::sessionNumberChanged, this, &SessionViewState::nextEnabledChanged);
}

bool SessionViewState::nextEnabled() const
{
    return AppState::instance()->hasSessionNumber();
}

void SessionViewState::edit(const QString& text, int cursorPosition)
{
    if (busy()) {
        emit textChanged(); // the field puts the text back
        return;
    }
    QString digits;
    digits.reserve(text.size());
    int cursor = cursorPosition;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= u'0' && c <= u'9')
            digits.append(c);
        else if (i < cursorPosition)
            --cursor;
    }

    AppState* state = AppState::instance();
    std::optional<qint64> number;
    if (!digits.isEmpty()) {
        bool ok = false;
        number = digits.toLongLong(&ok);
        if (!ok) {
            // Past the largest session number the edit is refused, as a letter is: the field
            // never shows digits that are not the number in use.
            const qsizetype grown = text.size() - m_text.size();
            m_cursorPosition = int(qBound<qsizetype>(0, cursorPosition - grown, m_text.size()));
            emit textChanged();
            return;
        }
    }
    m_text = digits;
    m_cursorPosition = qBound(0, cursor, int(digits.size()));
    emit textChanged();
    state->setSessionNumber(number);
}

void SessionViewState::next()
{
    // "Next" stays usable during the check, but one check at a time decides where to go.
    if (busy())
        return;
    const std::optional<qint64> number = AppState::instance()->sessionNumber();
    hold(number);
    isSessionEmpty(number, [this, number](cloud::Result<bool> empty) {
        if (!empty) {
            release();
            emit snackBarRequested(unreachableText);
        } else if (*empty) {
            choose(number);
        } else {
            clearSessionDialog();
        }
    });
}

void SessionViewState::isSessionEmpty(std::optional<qint64> number,
                                      std::function<void(cloud::Result<bool>)> done)
{
    AppState* state = AppState::instance();
    const std::optional<QString> collection =
        number ? state->sessionCollection(*number) : std::nullopt;
    if (!collection) {
        QMetaObject::invokeMethod(
            this, [done] { done(true); }, Qt::QueuedConnection);
        return;
    }
    state->database()->list(*collection, 1, this, [done](cloud::Result<cloud::DocumentList> page) {
        if (!page)
            done(page.error());
        else
            done(page->isEmpty());
    });
}

void SessionViewState::clearSessionDialog()
{
    emit clearConfirmationRequested();
}

SessionViewState::ClearAnswer SessionViewState::clearAnswerOf(const QString& answer)
{
    return answer == QLatin1String("Yes") ? ClearAnswer::Clear : ClearAnswer::Keep;
}

void SessionViewState::clearSessionAnswered(const QString& answer)
{
    if (!m_busy)
        hold(AppState::instance()->sessionNumber());
    const std::optional<qint64> number = m_pressedNumber;
    if (clearAnswerOf(answer) == ClearAnswer::Keep) {
        choose(number);
        return;
    }
    // A copy of the program that relays this session would go on journaling records that are
    // gone: while one has it open, it is not cleared. The claim holds until the clearing ends,
    // so that none can start meanwhile. Where no copy can have the journal (a full disk, a
    // read-only folder), none relays with it either: the session is cleared.
    if (number) {
        const relay::JournalPlace place = AppState::instance()->journalPlace(*number);
        m_journalClaim = std::make_unique<relay::RelayJournal>();
        if (place.isSet() &&
            m_journalClaim->claim(place) == relay::RelayJournal::Claim::HeldByAnotherCopy) {
            m_journalClaim.reset();
            release();
            emit snackBarRequested(relay::SessionRelay::heldElsewhereText);
            return;
        }
    }
    setClearing(true);
    clearSession(number, [this, number](cloud::Failure failure) {
        setClearing(false);
        const auto claim = std::move(m_journalClaim); // let go at the end of this answer
        if (failure) {
            // What was deleted stays deleted; "Next" offers the rest again. The journal still
            // names what clients had of the records left, so "Continue" does not send them again.
            release();
            emit snackBarRequested(QStringLiteral("Unable to clear the session: ") + failure->text);
            return;
        }
        // What was had of the records gone means nothing for the records to come.
        if (number)
            relay::RelayJournal::remove(AppState::instance()->journalPlace(*number));
        choose(number);
    });
}

void SessionViewState::hold(std::optional<qint64> number)
{
    m_pressedNumber = number;
    m_busy = true;
    emit busyChanged();
}

void SessionViewState::choose(std::optional<qint64> number)
{
    // The main screen opens the application's session number: make sure it is this one.
    AppState::instance()->setSessionNumber(number);
    release();
    emit sessionChosen();
}

void SessionViewState::release()
{
    m_pressedNumber.reset();
    if (!std::exchange(m_busy, false))
        return;
    emit busyChanged();
}

void SessionViewState::clearSession(std::optional<qint64> number,
                                    std::function<void(cloud::Failure)> done)
{
    AppState* state = AppState::instance();
    const std::optional<QString> collection =
        number ? state->sessionCollection(*number) : std::nullopt;
    if (!collection) {
        QMetaObject::invokeMethod(
            this, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    auto* clearing = new SessionClearing(*state->database(), *collection, this);
    clearing->start([clearing, done = std::move(done)](cloud::Failure failure) {
        clearing->deleteLater(); // it is still answering
        done(failure);
    });
}

void SessionViewState::setClearing(bool on)
{
    if (m_clearing == on)
        return;
    m_clearing = on;
    emit clearingChanged();
}

} // namespace mivo::app
