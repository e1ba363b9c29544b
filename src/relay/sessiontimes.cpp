#include "sessiontimes.h"

#include "lines.h"

namespace mivo::relay
{

void SessionTimes::append(cloud::DocumentList records)
{
    if (records.isEmpty())
        return;
    const qsizetype first = m_records.size();
    for (cloud::Document& document : records) {
        QByteArray line = convertDocToMivoProtocol(document).value_or(QByteArray());
        if (!line.isEmpty())
            m_lined.append(m_records.size());
        m_records.append({std::move(document), std::move(line)});
    }
    emit appended(first, m_records.size() - first);
}

} // namespace mivo::relay
