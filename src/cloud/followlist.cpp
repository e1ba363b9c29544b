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
    const auto it = m_index.constFind(name);
    if (it == m_index.cend())
        return -1;
    dropRemoved();
    return slotOf(it->arrival);
}

FollowList::Upsert FollowList::upsert(Document document, qint64 version)
{
    if (m_unconfirmed)
        m_unconfirmed->remove(document.name);
    const auto it = m_index.find(document.name);
    if (it != m_index.end()) {
        if (version >= 0 && it->version == version)
            return Upsert::Unchanged;
        it->version = version;
        m_docs[slotOf(it->arrival)] = std::move(document);
        return Upsert::Replaced;
    }
    const quint64 arrival = m_nextArrival++;
    m_index.insert(document.name, Entry{arrival, version});
    m_docs.append(std::move(document));
    m_arrivals.push_back(arrival);
    m_removed.push_back(false);
    return Upsert::Appended;
}

bool FollowList::remove(const QString& name)
{
    const auto it = m_index.constFind(name);
    if (it == m_index.cend())
        return false;
    const qsizetype slot = slotOf(it->arrival);
    m_index.erase(it);
    if (m_unconfirmed)
        m_unconfirmed->remove(name);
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
        }
        ++kept;
    }
    m_docs.resize(kept);
    m_arrivals.resize(std::size_t(kept));
    m_removed.assign(std::size_t(kept), false);
    m_removedCount = 0;
}

void FollowList::beginResync()
{
    // A second reset before the end does not start over: a document sent again since the first
    // one is known to exist. (The emulator sends RESET twice after a reconnect, sometimes with
    // the documents before the second one only.)
    if (m_unconfirmed)
        return;
    QSet<QString> names;
    names.reserve(m_index.size());
    for (auto it = m_index.cbegin(); it != m_index.cend(); ++it)
        names.insert(it.key());
    m_unconfirmed = std::move(names);
}

QStringList FollowList::endResync()
{
    if (!m_unconfirmed)
        return {};
    const QSet<QString> gone = std::move(*m_unconfirmed);
    m_unconfirmed.reset();
    if (gone.isEmpty())
        return {};
    dropRemoved();
    QStringList names; // in list order
    names.reserve(gone.size());
    // One pass over the list, however many went.
    for (qsizetype i = 0; i < m_docs.size(); ++i) {
        if (!gone.contains(m_docs.at(i).name))
            continue;
        names.append(m_docs.at(i).name);
        m_index.remove(m_docs.at(i).name);
        m_removed[std::size_t(i)] = true;
        ++m_removedCount;
    }
    dropRemoved();
    return names;
}

} // namespace mivo::cloud
