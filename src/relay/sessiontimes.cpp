#include "sessiontimes.h"

namespace mivo::relay
{

void SessionTimes::append(cloud::Document record)
{
    m_records.append(std::move(record));
    emit appended(m_records.size() - 1, 1);
}

void SessionTimes::append(cloud::DocumentList records)
{
    if (records.isEmpty())
        return;
    const qsizetype first = m_records.size();
    m_records.append(std::move(records));
    emit appended(first, m_records.size() - first);
}

} // namespace mivo::relay
