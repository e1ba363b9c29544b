#pragma once

#include <journal.h>
#include <result.h>

#include <QObject>
#include <QQmlEngine>
#include <functional>
#include <memory>
#include <optional>

namespace mivo::app
{

/// The session selection screen's state: the number field, the emptiness check behind "Next"
/// and the answer to the clearing question, which has the session cleared (SessionClearing)
/// or not. Used only by SessionView; every visit makes a new one.
class SessionViewState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    /// The field's text; it starts as the chosen session number.
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    /// Where the cursor belongs after the last edit was filtered.
    Q_PROPERTY(int cursorPosition READ cursorPosition NOTIFY textChanged)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY nextEnabledChanged)
    /// True while the "Clear Session ..." progress dialog is up.
    Q_PROPERTY(bool clearing READ clearing NOTIFY clearingChanged)
    /// True from "Next" until the session is chosen or the attempt fails: the number taken at the
    /// press is the one checked, cleared and opened, and the field takes no edits meanwhile.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    static const QString unreachableText;

    /// The clearing question's answers.
    enum class ClearAnswer {
        Clear, ///< "Yes"
        Keep,  ///< "No"
    };
    /// The answer a text of the clearing question stands for: "Yes" clears, any other keeps.
    static ClearAnswer clearAnswerOf(const QString& answer);

    explicit SessionViewState(QObject* parent = nullptr);

    QString text() const { return m_text; }
    int cursorPosition() const { return m_cursorPosition; }
    bool nextEnabled() const;
    bool clearing() const { return m_clearing; }
    bool busy() const { return m_busy; }

    /// The field's text after an edit (typing, deleting, pasting) with the cursor where the
    /// edit left it. Everything but 0-9 is dropped, and the session number follows the text.
    /// An edit whose digits would pass the largest session number is refused, as is any edit
    /// while busy: the text stays as it was, so the field shows only the number in use.
    Q_INVOKABLE void edit(const QString& text, int cursorPosition);
    /// "Next" pressed.
    Q_INVOKABLE void next();
    /// The clearing question's answer, as the dialog closed with it (see clearAnswerOf), about
    /// the number "Next" was pressed for: kept, the session opens; cleared, it opens once the
    /// clearing is done, and a failed clearing leaves this screen as it was.
    Q_INVOKABLE void clearSessionAnswered(const QString& answer);

    /// True when the session holds no document (or there is nothing to look at).
    void isSessionEmpty(std::optional<qint64> number,
                        std::function<void(cloud::Result<bool>)> done);
    /// Deletes every document of the session (see SessionClearing); with nobody signed in or no
    /// number, done at once without a request.
    void clearSession(std::optional<qint64> number, std::function<void(cloud::Failure)> done);

signals:
    void textChanged();
    void nextEnabledChanged();
    void clearingChanged();
    void busyChanged();
    /// Go on to the main screen.
    void sessionChosen();
    /// The session holds documents: ask whether to clear it.
    void clearConfirmationRequested();
    void snackBarRequested(const QString& text);

private:
    void clearSessionDialog();
    void setClearing(bool on);
    /// Busy from "Next" (or an answer without one) until the session is opened or the attempt
    /// fails, about this number.
    void hold(std::optional<qint64> number);
    void choose(std::optional<qint64> number);
    void release();

    QString m_text;
    int m_cursorPosition = 0;
    bool m_busy = false;
    /// While busy: the number "Next" was pressed for (none when the field was empty).
    std::optional<qint64> m_pressedNumber;
    bool m_clearing = false;
    /// While clearing: the session's journal, kept from any copy of the program.
    std::unique_ptr<relay::RelayJournal> m_journalClaim;
};

} // namespace mivo::app
