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
/// and each table grows on its own, so one insertion moves at most about a 256th of them. Each
/// entry keeps its key's hash, so that moving it reads neither the key (a name's text lies
/// elsewhere in memory) nor hashes it again; that costs 8 bytes an entry. Tables stay
/// unallocated until they get their first entry.
template <typename Key, typename T> class SteadyHash
{
public:
    SteadyHash() = default;
    // Copies share the tables until one side changes, as QHash copies do.
    SteadyHash(const SteadyHash&) = default;
    SteadyHash& operator=(const SteadyHash&) = default;
    SteadyHash(SteadyHash&& other) noexcept
        : m_shards(std::move(other.m_shards)), m_size(std::exchange(other.m_size, 0)),
          m_letGo(std::exchange(other.m_letGo, 0))
    {
    }
    SteadyHash& operator=(SteadyHash&& other) noexcept
    {
        m_shards = std::move(other.m_shards);
        m_size = std::exchange(other.m_size, 0);
        m_letGo = std::exchange(other.m_letGo, 0);
        return *this;
    }

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    bool contains(const Key& key) const
    {
        if (m_size == 0)
            return false;
        const Hashed hashed(key);
        return shard(hashed).contains(hashed);
    }

    /// The value stored under `key`, null when there is none; valid until the next change.
    const T* find(const Key& key) const
    {
        if (m_size == 0)
            return nullptr;
        const Hashed hashed(key);
        const Shard& s = shard(hashed);
        const auto it = s.constFind(hashed);
        return it == s.cend() ? nullptr : &it.value();
    }
    T* find(const Key& key)
    {
        if (m_size == 0)
            return nullptr;
        const Hashed hashed(key);
        Shard& s = shard(hashed);
        const auto it = s.find(hashed);
        return it == s.end() ? nullptr : &it.value();
    }

    /// Stores `value` under `key`, in place of any value there.
    void insert(const Key& key, T value)
    {
        const Hashed hashed(key);
        Shard& s = shard(hashed);
        const qsizetype before = s.size();
        s.insert(hashed, std::move(value));
        m_size += s.size() - before;
    }
    /// For a set: adds `key`.
    void insert(const Key& key)
        requires std::is_same_v<T, QHashDummyValue>
    {
        insert(key, QHashDummyValue());
    }
    /// False when `key` was not there.
    bool remove(const Key& key)
    {
        if (m_size == 0)
            return false;
        const Hashed hashed(key);
        if (!shard(hashed).remove(hashed))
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
        m_letGo = 0;
    }
    /// Frees the next `tables` tables, entries and all, from where the last call stopped; true
    /// once all are. A table emptied entry by entry keeps its room until then (a 256th of the
    /// largest it was), and freeing them all at once can take a turn of the loop.
    bool letGo(qsizetype tables)
    {
        for (; tables > 0 && m_letGo < shardCount; --tables, ++m_letGo) {
            m_size -= m_shards[m_letGo].size();
            m_shards[m_letGo] = Shard();
        }
        return m_letGo == shardCount;
    }

private:
    /// A key with its hash, worked out once.
    struct Hashed {
        Key key;
        std::size_t hash;

        // The process's own seed: ids chosen to collide cannot be worked out ahead.
        explicit Hashed(const Key& k) : key(k), hash(mix(qHash(k, QHashSeed::globalSeed()))) {}
        friend bool operator==(const Hashed& a, const Hashed& b)
        {
            return a.hash == b.hash && a.key == b.key;
        }
        friend std::size_t qHash(const Hashed& h, std::size_t seed) { return h.hash ^ seed; }
    };
    using Shard = QHash<Hashed, T>;
    static constexpr std::size_t shardCount = 256;

    // Spreads every bit of the hash over all the others: the table comes from the top bits,
    // the bucket within it from the bottom ones.
    static std::size_t mix(std::size_t h)
    {
        std::uint64_t x = h;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return std::size_t(x);
    }
    Shard& shard(const Hashed& h) { return m_shards[h.hash >> 56]; }
    const Shard& shard(const Hashed& h) const { return m_shards[h.hash >> 56]; }

    std::array<Shard, shardCount> m_shards;
    qsizetype m_size = 0;
    std::size_t m_letGo = 0; ///< tables freed by letGo()
};

/// A SteadyHash of keys alone.
template <typename Key> using SteadySet = SteadyHash<Key, QHashDummyValue>;

} // namespace mivo::cloud
