#include "followlist.h"

namespace mivo::cloud
{

FollowList::Upsert FollowList::upsert(Document document, qint64 version)
{
    if (m_unconfirmed)
        m_unconfirmed->remove(document.name);
    const auto it = m_index.find(document.name);
    if (it != m_index.end()) {
        if (version >= 0 && it->version == version)
            return Upsert::Unchanged;
        it->version = version;
        m_docs[it->position] = std::move(document);
        return Upsert::Replaced;
    }
    m_index.insert(document.name, Entry{m_docs.size(), version});
    m_docs.append(std::move(document));
    return Upsert::Appended;
}

bool FollowList::remove(const QString& name)
{
    const auto it = m_index.constFind(name);
    if (it == m_index.cend())
        return false;
    const qsizetype pos = it->position;
    m_index.erase(it);
    if (m_unconfirmed)
        m_unconfirmed->remove(name);
    m_docs.removeAt(pos);
    for (qsizetype i = pos; i < m_docs.size(); ++i)
        m_index[m_docs.at(i).name].position = i;
    return true;
}

void FollowList::beginResync()
{
    // A second reset before the end does not start over: a document sent again since the first
    // one is known to exist. (The emulator sends RESET twice after a reconnect, sometimes with
    // the documents before the second one only.)
    if (m_unconfirmed)
        return;
    QSet<QString> names;
    names.reserve(m_docs.size());
    for (const Document& d : std::as_const(m_docs))
        names.insert(d.name);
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
    QStringList names; // in list order
    names.reserve(gone.size());
    // One pass over the list, however many went.
    for (const QString& name : gone)
        m_index.remove(name);
    m_docs.removeIf([&gone, &names](const Document& d) {
        if (!gone.contains(d.name))
            return false;
        names.append(d.name);
        return true;
    });
    for (qsizetype i = 0; i < m_docs.size(); ++i)
        m_index[m_docs.at(i).name].position = i;
    return names;
}

} // namespace mivo::cloud
