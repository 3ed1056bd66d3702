#pragma once

// The locked state of one PortableCache: its entries, the index of its keys in
// first-insertion order, and the counters of capacity eviction. Every operation here runs
// with the cache's lock held by the caller (write lock for every change) and never waits.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "oriel/portable_cache/cache_key.hpp"
#include "oriel/portable_cache/entry_map.hpp"
#include "oriel_core/time.hpp"

namespace oriel::portable_cache {

using oriel_core::time::Instant;

// A plain function over a stored value: true means the entry may be evicted for room.
template <class V>
using EvictionPredicate = bool (*)(const V&);

template <class V>
struct CacheEntry {
  V value;
  // Last insertion of the key.
  Instant inserted_at;
  // Last insertion or, in a cache with a time to idle, last read that found it live.
  Instant last_accessed;
  // Place in first-insertion order; kept while the key stays.
  std::uint64_t seq = 0;
};

// Invariants (whenever no operation is running): `entries` and `order` hold the same keys;
// each entry's `seq` names its key in `order`; every sequence number is below `next_seq`.
template <class K, class V>
class CacheInner {
 public:
  using Traits = CacheKeyTraits<K>;
  using Entries = EntryMap<K, CacheEntry<V>>;

  explicit CacheInner(std::uint64_t seed) : entries(seed) {}

  Entries entries;
  // Sequence number to the key as stored in `entries` (entry nodes never move).
  std::map<std::uint64_t, const K*> order;
  std::uint64_t next_seq = 0;
  // Entries removed for room, and eviction passes that found nothing they may remove. Both
  // saturate instead of wrapping.
  std::uint64_t evictions = 0;
  std::uint64_t blocked_evictions = 0;

  // Adds a key that is not present: first makes room (when `capacity` is given, at least 1),
  // then gives the key the next sequence number and stamps both times with `now`.
  void insert_new(K key, V value, Instant now, std::optional<std::uint64_t> capacity, EvictionPredicate<V> predicate) {
    if (capacity) evict_to_capacity(*capacity, predicate);
    std::uint64_t seq = next_seq++;
    auto& node = entries.emplace_new(std::move(key), CacheEntry<V>{std::move(value), now, now, seq});
    try {
      order.emplace_hint(order.end(), seq, &node.first);
    } catch (...) {
      entries.erase(entries.find(Traits::view(node.first)));  // keep both maps in step
      throw;
    }
  }

  // Takes the key out of both maps and hands the whole entry back; none when absent.
  template <class Q>
  std::optional<CacheEntry<V>> remove_key(const Q& key) {
    if (entries.empty()) return std::nullopt;
    auto it = entries.find(Traits::view(key));
    if (it == entries.end()) return std::nullopt;
    return remove_at(it);
  }

  // remove_key for an entry the caller has just found.
  CacheEntry<V> remove_at(typename Entries::iterator it) {
    CacheEntry<V> out(std::move(it->second));
    entries.erase(it);
    order.erase(out.seq);
    return out;
  }

  // Evicts in first-insertion order while the cache holds `capacity` entries or more. With
  // a predicate only accepted entries go, each pass starting again from the oldest; a pass
  // that finds none counts a blocked eviction and stops, leaving the cache full.
  void evict_to_capacity(std::uint64_t capacity, EvictionPredicate<V> predicate) {
    while (entries.size() >= capacity) {
      if (order.empty()) return;
      if (predicate == nullptr) {
        auto first = order.begin();
        auto it = entries.find(Traits::view(*first->second));
        bool removed = it != entries.end();
        if (removed) entries.erase(it);
        order.erase(first);
        if (removed) bump(evictions);
        continue;
      }
      bool evicted = false;
      for (auto o = order.begin(); o != order.end(); ++o) {
        auto it = entries.find(Traits::view(*o->second));
        if (it == entries.end() || !predicate(it->second.value)) continue;
        order.erase(o);
        entries.erase(it);
        bump(evictions);
        evicted = true;
        break;
      }
      if (!evicted) {
        bump(blocked_evictions);
        return;
      }
    }
  }

  // Drops every entry; the sequence counter and the eviction counts stay.
  void clear() {
    entries.clear();
    order.clear();
  }

 private:
  static void bump(std::uint64_t& c) {
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
  }
};

}  // namespace oriel::portable_cache
