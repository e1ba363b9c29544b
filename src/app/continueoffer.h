#pragma once

#include <sessionrelay.h>

#include <QObject>
#include <QQmlEngine>
#include <optional>

namespace mivo::app
{

/// The Start dialog's "Continue", as the session's journal allows it: whether it is offered
/// (only with a journal), how many times the timing application had before and how many were
/// passed over, and the sentence that says so.
class ContinueOffer
{
    Q_GADGET
    QML_VALUE_TYPE(continueOffer)

    /// Records whose lines the timing application read.
    Q_PROPERTY(qint64 lines READ lines CONSTANT)
    /// Records passed over without their lines; they count as had.
    Q_PROPERTY(qint64 passed READ passed CONSTANT)
    Q_PROPERTY(bool continueOffered READ continueOffered CONSTANT)
    /// Empty when "Continue" is not offered.
    Q_PROPERTY(QString sentence READ sentence CONSTANT)

public:
    /// No journal: no "Continue".
    ContinueOffer() = default;
    explicit ContinueOffer(std::optional<relay::SessionRelay::HadBefore> journal);

    qint64 lines() const { return m_journal ? m_journal->lines : 0; }
    qint64 passed() const { return m_journal ? m_journal->passed : 0; }
    bool continueOffered() const { return m_journal.has_value(); }
    QString sentence() const;

private:
    std::optional<relay::SessionRelay::HadBefore> m_journal;
};

} // namespace mivo::app
