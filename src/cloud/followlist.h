#pragma once

#include "document.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <optional>

namespace mivo::cloud
{

/// The documents a follow stream has seen, keyed by name and kept in first-arrival order.
/// A change replaces in place or appends in constant time; the list is handed out by reference.
class FollowList
{
public:
    const DocumentList& documents() const { return m_docs; }
    qsizetype size() const { return m_docs.size(); }
    bool contains(const QString& name) const { return m_index.contains(name); }
    /// The document's position, -1 when it is not there.
    qsizetype indexOf(const QString& name) const
    {
        const auto it = m_index.constFind(name);
        return it == m_index.cend() ? -1 : it->position;
    }

    enum class Upsert { Unchanged, Replaced, Appended };
    /// Replaces the document of the same name where it stands, or appends it. `version` is the
    /// document's update time when known (else -1): a document sent again unchanged leaves the
    /// list as it is.
    Upsert upsert(Document document, qint64 version = -1);
    /// Removes a document; false when it was not there.
    bool remove(const QString& name);

    /// The service is about to send the whole result again: documents not sent again before
    /// endResync() are gone. Calling it again before endResync() changes nothing.
    void beginResync();
    /// Drops what was not sent again since beginResync() and says which names went.
    QStringList endResync();
    /// Forgets a resync that will not be completed (its stream broke before the end).
    void cancelResync() { m_unconfirmed.reset(); }
    bool resyncing() const { return m_unconfirmed.has_value(); }
    /// Documents not sent again yet in the current resync.
    qsizetype unconfirmedCount() const { return m_unconfirmed ? m_unconfirmed->size() : 0; }

private:
    DocumentList m_docs;
    struct Entry {
        qsizetype position;
        qint64 version;
    };
    QHash<QString, Entry> m_index; ///< by document name
    std::optional<QSet<QString>> m_unconfirmed;
};

} // namespace mivo::cloud
