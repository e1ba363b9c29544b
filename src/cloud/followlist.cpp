#include "followlist.h"

#include <algorithm>

namespace mivo::cloud
{

qsizetype FollowList::slotOf(quint64 arrival) const
{
    // In the middle of a pass the places left behind hold nothing: the arrivals ascend before
    // them and after them.
    auto first = m_arrivals.cbegin();
    auto last = m_arrivals.cend();
    if (m_read != m_write) {
        if (m_write > 0 && arrival <= m_arrivals[std::size_t(m_write - 1)])
            last = first + m_write;
        else
            first += m_read;
    }
    return std::lower_bound(first, last, arrival) - m_arrivals.cbegin();
}

qsizetype FollowList::indexOf(const DocumentKey& key) const
{
    const Entry* entry = m_index.find(key);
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
    const DocumentKey key{document};
    if (Entry* entry = m_index.find(key)) {
        const bool unchanged = version >= 0 && entry->version == version;
        if (unchanged && !m_resyncing)
            return Upsert::Unchanged;
        const qsizetype slot = slotOf(entry->arrival);
        if (m_resyncing)
            confirm(slot);
        if (unchanged)
            return Upsert::Unchanged;
        // The key is the document it was made from: it becomes the new one, so as not to
        // keep the old one.
        const Entry replaced{entry->arrival, version};
        m_index.remove(key);
        m_index.insert(key, replaced);
        m_docs[slot] = std::move(document);
        return Upsert::Replaced;
    }
    const quint64 arrival = m_nextArrival++;
    m_index.insert(key, Entry{arrival, version});
    m_docs.append(std::move(document));
    m_arrivals.push_back(arrival);
    m_removed.push_back(false);
    m_sentIn.push_back(m_resync);
    return Upsert::Appended;
}

bool FollowList::remove(const DocumentKey& key)
{
    const Entry* entry = m_index.find(key);
    if (!entry)
        return false;
    const qsizetype slot = slotOf(entry->arrival);
    m_index.remove(key);
    if (m_resyncing && m_sentIn[std::size_t(slot)] != m_resync)
        --m_unconfirmed;
    m_removed[std::size_t(slot)] = true;
    ++m_removedCount;
    return true;
}

void FollowList::dropRemoved() const
{
    while (!compact(m_docs.size())) {
    }
}

bool FollowList::compact(qsizetype places) const
{
    if (!hasRemoved())
        return true;
    // The documents that stay move up, in order; appends meanwhile go on at the end.
    const qsizetype end = std::min(m_docs.size(), m_read + places);
    for (; m_read < end; ++m_read) {
        const auto from = std::size_t(m_read);
        if (m_removed[from]) {
            // Let go of it now rather than with the whole tail at the end of the pass.
            m_docs[m_read] = Document();
            --m_removedCount;
            continue;
        }
        const auto to = std::size_t(m_write++);
        if (to == from)
            continue;
        m_docs[qsizetype(to)] = std::move(m_docs[m_read]);
        m_arrivals[to] = m_arrivals[from];
        m_sentIn[to] = m_sentIn[from];
        m_removed[to] = false;
    }
    if (m_read < m_docs.size())
        return false;
    // Places kept and removed meanwhile stay marked for the next pass.
    m_docs.resize(m_write);
    m_arrivals.resize(std::size_t(m_write));
    m_sentIn.resize(std::size_t(m_write));
    m_removed.resize(std::size_t(m_write));
    m_read = m_write = 0;
    return m_removedCount == 0;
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
        names.append(m_docs.at(i).name());
        m_index.remove(DocumentKey{m_docs.at(i)});
        m_removed[std::size_t(i)] = true;
        ++m_removedCount;
    }
    m_unconfirmed = 0;
    dropRemoved();
    return names;
}

} // namespace mivo::cloud
