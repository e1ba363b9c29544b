#include "followlist.h"

#include <algorithm>

namespace mivo::cloud
{

qsizetype FollowList::slotOf(quint64 arrival) const
{
    const auto it = std::lower_bound(m_arrivals.cbegin(), m_arrivals.cend(), arrival);
    return it - m_arrivals.cbegin();
}

qsizetype FollowList::indexOf(const QString& name) const
{
    const Entry* entry = m_index.find(name);
    if (!entry)
        return -1;
    dropRemoved();
    return slotOf(entry->arrival);
}

void FollowList::confirm(qsizetype slot)
{
    quint32& sentIn = m_sentIn[std::size_t(slot)];
    if (sentIn == m_resync)
        return;
    sentIn = m_resync;
    --m_unconfirmed;
}

FollowList::Upsert FollowList::upsert(Document document, qint64 version)
{
    if (Entry* entry = m_index.find(document.name)) {
        const bool unchanged = version >= 0 && entry->version == version;
        if (unchanged && !m_resyncing)
            return Upsert::Unchanged;
        const qsizetype slot = slotOf(entry->arrival);
        if (m_resyncing)
            confirm(slot);
        if (unchanged)
            return Upsert::Unchanged;
        entry->version = version;
        m_docs[slot] = std::move(document);
        return Upsert::Replaced;
    }
    const quint64 arrival = m_nextArrival++;
    m_index.insert(document.name, Entry{arrival, version});
    m_docs.append(std::move(document));
    m_arrivals.push_back(arrival);
    m_removed.push_back(false);
    m_sentIn.push_back(m_resync);
    return Upsert::Appended;
}

bool FollowList::remove(const QString& name)
{
    const Entry* entry = m_index.find(name);
    if (!entry)
        return false;
    const qsizetype slot = slotOf(entry->arrival);
    m_index.remove(name);
    if (m_resyncing && m_sentIn[std::size_t(slot)] != m_resync)
        --m_unconfirmed;
    m_removed[std::size_t(slot)] = true;
    ++m_removedCount;
    return true;
}

void FollowList::dropRemoved() const
{
    if (m_removedCount == 0)
        return;
    // One pass: the documents that stay move up, in order.
    qsizetype kept = 0;
    for (qsizetype i = 0; i < m_docs.size(); ++i) {
        if (m_removed[std::size_t(i)])
            continue;
        if (kept != i) {
            m_docs[kept] = std::move(m_docs[i]);
            m_arrivals[std::size_t(kept)] = m_arrivals[std::size_t(i)];
            m_sentIn[std::size_t(kept)] = m_sentIn[std::size_t(i)];
        }
        ++kept;
    }
    m_docs.resize(kept);
    m_arrivals.resize(std::size_t(kept));
    m_sentIn.resize(std::size_t(kept));
    m_removed.assign(std::size_t(kept), false);
    m_removedCount = 0;
}

void FollowList::beginResync()
{
    // A second reset before the end does not start over: a document sent again since the first
    // one is known to exist. (The emulator sends RESET twice after a reconnect, sometimes with
    // the documents before the second one only.)
    if (m_resyncing)
        return;
    // Every document present was sent in an earlier resync than this one.
    m_resyncing = true;
    ++m_resync;
    m_unconfirmed = size();
}

QStringList FollowList::endResync()
{
    if (!std::exchange(m_resyncing, false) || m_unconfirmed == 0)
        return {};
    dropRemoved();
    QStringList names; // in list order
    names.reserve(m_unconfirmed);
    for (qsizetype i = 0; i < m_docs.size(); ++i) {
        if (m_sentIn[std::size_t(i)] == m_resync)
            continue;
        names.append(m_docs.at(i).name);
        m_index.remove(m_docs.at(i).name);
        m_removed[std::size_t(i)] = true;
        ++m_removedCount;
    }
    m_unconfirmed = 0;
    dropRemoved();
    return names;
}

} // namespace mivo::cloud
