#pragma once

#include "google/firestore/v1/document.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mivo::testsupport
{

/// The documents of the fake Firestore and the order of their changes: every write and every
/// deletion takes the next sequence number, so "what changed since number N" (a resume token)
/// can be answered. Thread-safe: the tests write on their thread, gRPC reads on its own.
class FakeStore
{
public:
    /// What a listen of one collection has to send to catch up from sequence number `after`.
    struct Changes {
        std::vector<google::firestore::v1::Document> documents; ///< written since, by name
        std::vector<std::string> deleted; ///< names deleted since that existed at `after`
        std::int64_t upTo = 0;            ///< the sequence number this answer is complete to
    };

    /// Writes a document under its full name ("projects/…/documents/c/id"); its update time
    /// is made from its sequence number, so each version differs.
    void put(google::firestore::v1::Document document);
    /// A time record as the timing application writes it (bib = inSqn = i, chN 1, time
    /// 360000000 + i, msgCmd 0), named "d" and i in seven digits.
    void putRecord(const std::string& collectionName, int i);
    bool remove(const std::string& name);

    std::int64_t sequence() const;
    /// `collectionName`: "projects/…/documents/timing_sessions/u/session_data_1". From 0: every
    /// document there is.
    Changes since(const std::string& collectionName, std::int64_t after) const;
    int count(const std::string& collectionName) const;
    /// Documents of a collection in name order, from position `offset`, at most `limit`.
    std::vector<google::firestore::v1::Document>
    page(const std::string& collectionName, int offset, int limit) const;

    /// Waits until the sequence passes `after` or the time is up; true when it did.
    bool waitPast(std::int64_t after, std::chrono::milliseconds timeout) const;

private:
    struct Entry {
        google::firestore::v1::Document document;
        std::int64_t created = 0; ///< sequence number of the write that created it
        std::int64_t changed = 0; ///< of its last write or its deletion
        bool deleted = false;
    };
    static bool inCollection(const std::string& name, const std::string& collectionName);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, Entry> m_entries; ///< by name, deleted ones kept as tombstones
    std::int64_t m_sequence = 0;
};

} // namespace mivo::testsupport
