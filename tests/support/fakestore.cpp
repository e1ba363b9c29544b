/*
 * Keeps documents in a map ordered by full name and uses one counter, under one mutex, to tell
 * what changed after a given number. put() and remove() stamp an entry with the next number while
 * they hold the lock, then wake the waiters. A reader can pass the last number it saw to
 * waitPast(), then to since(), and go on from the upTo it gets back. Removed documents stay in the
 * map, marked, and count() and page() pass over them.
 */
#include "fakestore.h"

#include <cstdio>

namespace mivo::testsupport
{

namespace v1 = google::firestore::v1;

namespace
{

void setInteger(v1::Document& doc, const char* field, std::int64_t value)
{
    (*doc.mutable_fields())[field].set_integer_value(value);
}

} // namespace

bool FakeStore::inCollection(const std::string& name, const std::string& collectionName)
{
    // The length test rules out an empty id and keeps the index of the slash inside the string.
    // For collection "a/b", "a/b/x" matches; "a/bc/x" fails on the slash, and "a/b/x/c/y" on the
    // search for a further one.
    return name.size() > collectionName.size() + 1 &&
           name.compare(0, collectionName.size(), collectionName) == 0 &&
           name[collectionName.size()] == '/' &&
           name.find('/', collectionName.size() + 1) == std::string::npos;
}

void FakeStore::put(v1::Document document)
{
    {
        std::lock_guard lock(m_mutex);
        const std::int64_t number = ++m_sequence;
        Entry& entry = m_entries[document.name()];
        // Numbers start at 1, so created 0 marks an entry the map has just made. A document
        // written as 1 and again as 3 keeps create time 1700000001 and gets update time
        // 1700000003.
        if (entry.created == 0 || entry.deleted)
            entry.created = number;
        entry.changed = number;
        entry.deleted = false;
        document.mutable_create_time()->set_seconds(1700000000 + entry.created);
        document.mutable_update_time()->set_seconds(1700000000 + number);
        entry.document = std::move(document);
    }
    m_changed.notify_all();
}

void FakeStore::putRecord(const std::string& collectionName, int i)
{
    v1::Document doc;
    char id[16];
    std::snprintf(id, sizeof id, "d%07d", i);
    doc.set_name(collectionName + "/" + id);
    setInteger(doc, "bib", i);
    setInteger(doc, "inSqn", i);
    setInteger(doc, "chN", 1);
    setInteger(doc, "time", 360000000 + i);
    setInteger(doc, "msgCmd", 0);
    put(std::move(doc));
}

bool FakeStore::remove(const std::string& name)
{
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(name);
        if (it == m_entries.end() || it->second.deleted)
            return false;
        it->second.deleted = true;
        it->second.changed = ++m_sequence;
    }
    m_changed.notify_all();
    return true;
}

std::int64_t FakeStore::sequence() const
{
    std::lock_guard lock(m_mutex);
    return m_sequence;
}

FakeStore::Changes FakeStore::since(const std::string& collectionName, std::int64_t after) const
{
    std::lock_guard lock(m_mutex);
    Changes out;
    // Read under the same lock as the documents, so a later write has a number above upTo and
    // falls to the next call.
    out.upTo = m_sequence;
    for (const auto& [name, entry] : m_entries) {
        if (entry.changed <= after || !inCollection(name, collectionName))
            continue;
        if (!entry.deleted)
            out.documents.push_back(entry.document);
        else if (entry.created <= after)
            out.deleted.push_back(name);
    }
    return out;
}

int FakeStore::count(const std::string& collectionName) const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& [name, entry] : m_entries)
        n += !entry.deleted && inCollection(name, collectionName);
    return n;
}

std::vector<v1::Document> FakeStore::page(const std::string& collectionName, int offset,
                                          int limit) const
{
    std::lock_guard lock(m_mutex);
    std::vector<v1::Document> out;
    int position = 0;
    for (const auto& [name, entry] : m_entries) {
        if (entry.deleted || !inCollection(name, collectionName))
            continue;
        // Only live documents of this collection take a position: offset 300 skips positions 0 to
        // 299.
        if (position++ < offset)
            continue;
        if (int(out.size()) == limit)
            break;
        out.push_back(entry.document);
    }
    return out;
}

bool FakeStore::waitPast(std::int64_t after, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before any waiting, so a change made just before this call is not
    // missed.
    return m_changed.wait_for(lock, timeout, [&] { return m_sequence > after; });
}

} // namespace mivo::testsupport
