/*
 * Keeps the session's records in the order taken, beside an index of those that give a line, so
 * lines up to a position are counted without converting records again.
 */
#include "sessiontimes.h"

#include "lines.h"

#include <algorithm>

namespace mivo::relay
{

void SessionTimes::append(cloud::DocumentList records)
{
    if (records.isEmpty())
        return;
    const qsizetype first = m_records.size();
    for (cloud::Document& document : records) {
        if (givesLine(document))
            m_lined.append(quint32(m_records.size()));
        m_records.append({std::move(document)});
    }
    emit appended(first, m_records.size() - first);
}

qsizetype SessionTimes::linesBefore(qsizetype position) const
{
    // m_lined ascends, since append() adds growing positions: with 0, 2, 5 in it, position 3 gives
    // 2.
    return std::lower_bound(m_lined.begin(), m_lined.end(), position) - m_lined.begin();
}

QByteArray TimeRecord::line() const
{
    return convertDocToMivoProtocol(document).value_or(QByteArray());
}

} // namespace mivo::relay
