#pragma once

#include "document.h"
#include "steadyhash.h"

#include <QStringList>
#include <vector>

namespace mivo::cloud
{

/// The documents a follow stream has seen, keyed by id (they are of one collection) and kept in
/// first-arrival order.
/// A change replaces in place or appends, a removal only marks the document's place: each costs
/// constant time (a removal also a binary search). The marked places are dropped in one pass the
/// next time the list or a position is asked for, so the list handed out (by reference) never
/// holds a removed document, and a run of removals costs one pass however long it is. That pass
/// can also be made a few places at a time beforehand (compact()), so that a list of a million
/// documents is not moved in one go. Nothing else looks at every document: a resync counts what
/// was sent again instead of listing what was not, and the index by name grows a little at a
/// time (SteadyHash).
class FollowList
{
public:
    /// The documents in first-arrival order.
    const DocumentList& documents() const
    {
        dropRemoved();
        return m_docs;
    }
    qsizetype size() const { return m_docs.size() - m_removedCount - (m_read - m_write); }
    bool contains(const QString& name) const { return m_index.contains(documentKeyOf(name)); }
    /// The document's position in documents(), -1 when it is not there.
    qsizetype indexOf(const QString& name) const { return indexOf(documentKeyOf(name)); }
    qsizetype indexOf(const DocumentKey& key) const;

    enum class Upsert { Unchanged, Replaced, Appended };
    /// Replaces the document of the same name where it stands, or appends it. `version` is the
    /// document's update time when known (else -1): a document sent again unchanged leaves the
    /// list as it is.
    Upsert upsert(Document document, qint64 version = -1);
    /// Removes a document; false when it was not there.
    bool remove(const QString& name) { return remove(documentKeyOf(name)); }
    bool remove(const DocumentKey& key);

    /// The service is about to send the whole result again: documents not sent again before
    /// endResync() are gone. Calling it again before endResync() changes nothing.
    void beginResync();
    /// Drops what was not sent again since beginResync() and says which names went.
    QStringList endResync();
    /// Forgets a resync that will not be completed (its stream broke before the end).
    void cancelResync() { m_resyncing = false; }
    bool resyncing() const { return m_resyncing; }
    /// Documents not sent again yet in the current resync.
    qsizetype unconfirmedCount() const { return m_resyncing ? m_unconfirmed : 0; }

    /// Whether removed places are still in the list (dropped when it is next asked for).
    bool hasRemoved() const { return m_removedCount > 0 || m_read != m_write; }
    /// Goes on dropping the removed places over the next `places` places of the list; true once
    /// none is left. Like the pass it stands for, it changes nothing the list's users can see.
    bool compact(qsizetype places) const;

private:
    struct Entry {
        quint64 arrival; ///< the document's arrival number: its place in the order
        qint64 version;
    };
    /// Where the document that arrived `arrival`th stands in m_docs, removed places included.
    qsizetype slotOf(quint64 arrival) const;
    /// Counts the document in the current resync, once.
    void confirm(qsizetype slot);
    void dropRemoved() const;

    // Dropping the removed places is a pass over the list that changes nothing the list's
    // users can see; it runs from the const accessors, on the event loop's thread only.
    mutable DocumentList m_docs;
    mutable std::vector<quint64> m_arrivals; ///< beside m_docs: ascending
    mutable std::vector<bool> m_removed;     ///< beside m_docs: the place is a removed document's
    /// Beside m_docs: the resync in which the document was last sent; those of an earlier one
    /// than m_resync are not confirmed yet while it lasts.
    mutable std::vector<quint32> m_sentIn;
    mutable qsizetype m_removedCount = 0;
    // A pass under way: places [0, m_write) hold the documents kept so far, moved up;
    // [m_write, m_read) are left behind; [m_read, end) are as they were. Equal: no pass.
    mutable qsizetype m_read = 0;
    mutable qsizetype m_write = 0;
    quint64 m_nextArrival = 0;
    SteadyHash<DocumentKey, Entry> m_index; ///< the documents present, by id
    bool m_resyncing = false;
    quint32 m_resync = 0;         ///< the number of the current (or last) resync
    qsizetype m_unconfirmed = 0; ///< present documents not sent again in the current resync
};

} // namespace mivo::cloud
