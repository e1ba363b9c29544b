/*
 * Words the journal's two counts for the operator, or gives an empty text without a journal.
 */
#include "continueoffer.h"

namespace mivo::app
{

ContinueOffer::ContinueOffer(std::optional<relay::SessionRelay::HadBefore> journal)
    : m_journal(std::move(journal))
{
}

QString ContinueOffer::sentence() const
{
    if (!m_journal)
        return {};
    QString text = QStringLiteral("The timing application already had %1 times of this session")
                       .arg(m_journal->lines);
    // With 12 lines and 3 passed, " (and 3 more were passed over)" follows the 12.
    if (m_journal->passed > 0)
        text += QStringLiteral(" (and %1 more were passed over)").arg(m_journal->passed);
    return text + QStringLiteral(". Continue sends it the others.");
}

} // namespace mivo::app
