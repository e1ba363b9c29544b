#pragma once

#include <QHash>

#include <array>
#include <type_traits>
#include <utility>

namespace mivo::cloud
{

/// A hash table for hundreds of thousands of entries kept on the event loop. A QHash rehashes
/// every entry at once when it grows: at a million document names that is one pause of a tenth
/// of a second or more. Here the entries are spread over 256 QHash tables by a hash of their key,
/// and each table grows on its own, so one insertion moves at most about a 256th of them.
/// Tables stay unallocated until they get their first entry.
template <typename Key, typename T> class SteadyHash
{
public:
    SteadyHash() = default;
    // Copies share the tables until one side changes, as QHash copies do.
    SteadyHash(const SteadyHash&) = default;
    SteadyHash& operator=(const SteadyHash&) = default;
    SteadyHash(SteadyHash&& other) noexcept
        : m_shards(std::move(other.m_shards)), m_size(std::exchange(other.m_size, 0))
    {
    }
    SteadyHash& operator=(SteadyHash&& other) noexcept
    {
        m_shards = std::move(other.m_shards);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    bool contains(const Key& key) const { return m_size > 0 && shard(key).contains(key); }

    /// The value stored under `key`, null when there is none; valid until the next change.
    const T* find(const Key& key) const
    {
        if (m_size == 0)
            return nullptr;
        const Shard& s = shard(key);
        const auto it = s.constFind(key);
        return it == s.cend() ? nullptr : &it.value();
    }
    T* find(const Key& key)
    {
        if (m_size == 0)
            return nullptr;
        Shard& s = shard(key);
        const auto it = s.find(key);
        return it == s.end() ? nullptr : &it.value();
    }

    /// Stores `value` under `key`, in place of any value there.
    void insert(const Key& key, T value)
    {
        Shard& s = shard(key);
        const qsizetype before = s.size();
        s.insert(key, std::move(value));
        m_size += s.size() - before;
    }
    /// For a set: adds `key`.
    void insert(const Key& key) requires std::is_same_v<T, QHashDummyValue>
    {
        insert(key, QHashDummyValue());
    }
    /// False when `key` was not there.
    bool remove(const Key& key)
    {
        if (m_size == 0 || !shard(key).remove(key))
            return false;
        --m_size;
        return true;
    }
    /// Frees every table: as long as the entries' number, like destroying it.
    void clear()
    {
        for (Shard& s : m_shards)
            s.clear();
        m_size = 0;
    }

private:
    using Shard = QHash<Key, T>;
    static constexpr std::size_t shardCount = 256;

    // A seed of its own: the table comes from other bits than the bucket within it.
    static std::size_t shardOf(const Key& key)
    {
        const std::size_t h = qHash(key, std::size_t(0x9e3779b97f4a7c15));
        return (h ^ (h >> 29) ^ (h >> 47)) % shardCount;
    }
    Shard& shard(const Key& key) { return m_shards[shardOf(key)]; }
    const Shard& shard(const Key& key) const { return m_shards[shardOf(key)]; }

    std::array<Shard, shardCount> m_shards;
    qsizetype m_size = 0;
};

/// A SteadyHash of keys alone.
template <typename Key> using SteadySet = SteadyHash<Key, QHashDummyValue>;

} // namespace mivo::cloud
