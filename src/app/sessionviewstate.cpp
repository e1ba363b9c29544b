#include "sessionviewstate.h"

#include "appstate.h"

#include <QMetaObject>

namespace mivo::app
{

const QString SessionViewState::unreachableText =
    QStringLiteral("Unable to access the server.\nCheck your internet connection.");

struct SessionViewState::Clearing {
    QString collection;
    cloud::DocumentList page;
    qsizetype next = 0;
    std::function<void(cloud::Failure)> done;
};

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
    m_text = digits;
    m_cursorPosition = qBound(0, cursor, int(digits.size()));
    emit textChanged();

    AppState* state = AppState::instance();
    if (digits.isEmpty()) {
        state->setSessionNumber(std::nullopt);
        return;
    }
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    if (ok) // past 64 bits the number stays what it was
        state->setSessionNumber(number);
}

void SessionViewState::next()
{
    // "Next" stays usable during the check, but one check at a time decides where to go.
    if (busy())
        return;
    const std::optional<qint64> number = AppState::instance()->sessionNumber();
    m_pressed = number;
    emit busyChanged();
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

void SessionViewState::clearSessionAnswered(const QString& answer)
{
    const std::optional<qint64> number =
        m_pressed ? *m_pressed : AppState::instance()->sessionNumber();
    if (!m_pressed) {
        m_pressed = number;
        emit busyChanged();
    }
    if (answer != QLatin1String("Yes")) {
        choose(number);
        return;
    }
    setClearing(true);
    // What was had of the records going away means nothing for the records to come.
    if (number)
        relay::RelayJournal::remove(AppState::instance()->journalPlace(*number));
    clearSession(number, [this, number](cloud::Failure failure) {
        setClearing(false);
        if (failure) { // what was deleted stays deleted; "Next" offers the rest again
            release();
            emit snackBarRequested(QStringLiteral("Unable to clear the session: ") + failure->text);
        } else {
            choose(number);
        }
    });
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
    if (!m_pressed)
        return;
    m_pressed.reset();
    emit busyChanged();
}

void SessionViewState::clearSession(std::optional<qint64> number,
                                    std::function<void(cloud::Failure)> done)
{
    const std::optional<QString> collection =
        number ? AppState::instance()->sessionCollection(*number) : std::nullopt;
    if (!collection) {
        QMetaObject::invokeMethod(
            this, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    auto clearing = std::make_shared<Clearing>();
    clearing->collection = *collection;
    clearing->done = std::move(done);
    listForClearing(clearing, firstClearPageSize);
}

void SessionViewState::listForClearing(std::shared_ptr<Clearing> clearing, int pageSize)
{
    // Always the first page: what was deleted is gone, and what arrived meanwhile is found.
    AppState::instance()->database()->list(
        clearing->collection, pageSize, this,
        [this, clearing](cloud::Result<cloud::DocumentList> page) {
            if (!page) {
                clearing->done(page.error());
                return;
            }
            if (page->isEmpty()) {
                clearing->done(std::nullopt);
                return;
            }
            clearing->page = std::move(page).value();
            clearing->next = 0;
            deleteNext(clearing);
        });
}

void SessionViewState::deleteNext(std::shared_ptr<Clearing> clearing)
{
    if (clearing->next == clearing->page.size()) {
        listForClearing(clearing, clearPageSize);
        return;
    }
    const QString name = clearing->page.at(clearing->next++).name;
    AppState::instance()->database()->deleteDocument(name, this,
                                                     [this, clearing](cloud::Failure failure) {
                                                         if (failure)
                                                             clearing->done(failure);
                                                         else
                                                             deleteNext(clearing);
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
