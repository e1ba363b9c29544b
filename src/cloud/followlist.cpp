#include "followlist.h"

namespace mivo::cloud
{

void FollowList::upsert(Document document)
{
    if (m_unconfirmed)
        m_unconfirmed->remove(document.name);
    const auto it = m_index.constFind(document.name);
    if (it != m_index.cend()) {
        m_docs[*it] = std::move(document);
        return;
    }
    m_index.insert(document.name, m_docs.size());
    m_docs.append(std::move(document));
}

bool FollowList::remove(const QString& name)
{
    const auto it = m_index.constFind(name);
    if (it == m_index.cend())
        return false;
    const qsizetype pos = *it;
    m_index.erase(it);
    if (m_unconfirmed)
        m_unconfirmed->remove(name);
    m_docs.removeAt(pos);
    for (qsizetype i = pos; i < m_docs.size(); ++i)
        m_index[m_docs.at(i).name] = i;
    return true;
}

void FollowList::beginResync()
{
    QSet<QString> names;
    names.reserve(m_docs.size());
    for (const Document& d : std::as_const(m_docs))
        names.insert(d.name);
    m_unconfirmed = std::move(names);
}

bool FollowList::endResync()
{
    if (!m_unconfirmed)
        return false;
    const QSet<QString> gone = std::move(*m_unconfirmed);
    m_unconfirmed.reset();
    if (gone.isEmpty())
        return false;
    // One pass over the list, however many went.
    m_docs.removeIf([&gone](const Document& d) { return gone.contains(d.name); });
    m_index.clear();
    m_index.reserve(m_docs.size());
    for (qsizetype i = 0; i < m_docs.size(); ++i)
        m_index.insert(m_docs.at(i).name, i);
    return true;
}

} // namespace mivo::cloud
