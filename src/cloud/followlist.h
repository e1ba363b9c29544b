#pragma once

#include "document.h"

#include <QHash>
#include <QSet>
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

    /// Replaces the document of the same name where it stands, or appends it.
    void upsert(Document document);
    /// Removes a document; false when it was not there.
    bool remove(const QString& name);

    /// The service is about to send the whole result again: documents not sent again before
    /// endResync() are gone.
    void beginResync();
    /// Drops what was not sent again since beginResync(); true when anything was dropped.
    bool endResync();
    bool resyncing() const { return m_unconfirmed.has_value(); }

private:
    DocumentList m_docs;
    QHash<QString, qsizetype> m_index; ///< name -> position in m_docs
    std::optional<QSet<QString>> m_unconfirmed;
};

} // namespace mivo::cloud
