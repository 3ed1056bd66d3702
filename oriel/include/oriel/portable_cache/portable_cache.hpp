#pragma once

// PortableCache: the client's generic in-memory async cache. Settings fixed at build time:
// a capacity (first-insertion-order eviction, optionally only of entries a predicate
// accepts), a time to live and a time to idle. Expiry is lazy: an entry past a limit stays
// stored, and counts toward the capacity, until a read or removal meets it, its key is
// inserted again, eviction takes it or the cache is cleared. Nothing runs in the
// background; the only outside service is the monotonic clock, read only by caches with a
// time limit.
//
// Threads: a cache (and every copy of it, which shares its state) may be used from any
// task on any thread. All state sits behind one reader-writer lock that each operation
// takes and releases inside itself; no operation holds it across another wait. Reads of a
// cache without a time to idle share the lock; every change, and every read of a cache
// with a time to idle (a hit moves its idle stamp), takes it alone.
//
// Lifetimes: copies of a cache share one state; the cache object an operation is called on
// must outlive the returned awaitable (a task that outlives the owner holds a copy).
//
// Cancellation: an operation cancelled while it waits for a lock changes nothing. The
// get-or-initialise operations are safe at every wait (see get_with).

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/portable_cache/cache_inner.hpp"
#include "oriel/portable_cache/cache_key.hpp"
#include "oriel/portable_cache/cache_lock.hpp"
#include "oriel/portable_cache/init_locks.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/time.hpp"

namespace oriel::portable_cache {

using oriel_core::Duration;

template <class K, class V>
class PortableCache;

// Test seam: a test defines this to look at a cache's state and lock.
template <class K, class V>
struct PortableCacheProbe;

// The four optional settings of a cache. No setting is validated: a capacity of 0 makes a
// cache that stores nothing; a zero time limit expires every entry at its first read.
template <class K, class V>
struct PortableCacheBuilder {
  std::optional<std::uint64_t> max_capacity_;
  std::optional<Duration> time_to_live_;
  std::optional<Duration> time_to_idle_;
  EvictionPredicate<V> eviction_predicate_ = nullptr;

  PortableCacheBuilder& max_capacity(std::uint64_t c) & {
    max_capacity_ = c;
    return *this;
  }
  PortableCacheBuilder&& max_capacity(std::uint64_t c) && { return std::move(max_capacity(c)); }
  PortableCacheBuilder& time_to_live(Duration d) & {
    time_to_live_ = d;
    return *this;
  }
  PortableCacheBuilder&& time_to_live(Duration d) && { return std::move(time_to_live(d)); }
  PortableCacheBuilder& time_to_idle(Duration d) & {
    time_to_idle_ = d;
    return *this;
  }
  PortableCacheBuilder&& time_to_idle(Duration d) && { return std::move(time_to_idle(d)); }
  PortableCacheBuilder& eviction_predicate(EvictionPredicate<V> p) & {
    eviction_predicate_ = p;
    return *this;
  }
  PortableCacheBuilder&& eviction_predicate(EvictionPredicate<V> p) && { return std::move(eviction_predicate(p)); }

  // A new empty cache. Reads no clock and takes no lock.
  PortableCache<K, V> build() const { return PortableCache<K, V>(*this); }
};

template <class K, class V>
class PortableCache {
 public:
  using Traits = CacheKeyTraits<K>;
  // How keys are looked up: a text slice for text keys, a reference otherwise. A lookup
  // key passed to an operation must stay alive until the returned awaitable completes.
  using Lookup = typename Traits::Lookup;
  using Inner = CacheInner<K, V>;

  static PortableCacheBuilder<K, V> builder() { return {}; }

  std::optional<std::uint64_t> max_capacity() const { return max_capacity_; }
  std::optional<Duration> time_to_live() const { return time_to_live_; }
  std::optional<Duration> time_to_idle() const { return time_to_idle_; }
  EvictionPredicate<V> eviction_predicate() const { return eviction_predicate_; }

  // A copy of the value, or none when the key is absent or its entry expired (an expired
  // entry met here is removed). A hit in a cache with a time to idle refreshes its idle
  // stamp; nothing else changes on a hit.
  boost::asio::awaitable<std::optional<V>> get(Lookup key) const {
    if (time_to_idle_) co_return co_await get_exclusive(key);
    std::optional<CacheLock::ReadGuard> g = state_->lock.try_read_fast();
    if (!g) {
      auto slow = co_await state_->lock.read_slow();
      g.emplace(std::move(slow));
    }
    auto& inner = state_->inner;
    if (inner.entries.empty()) co_return std::nullopt;
    auto it = inner.entries.find(Traits::view(key));
    if (it == inner.entries.end()) co_return std::nullopt;
    if (!has_time_limit()) co_return it->second.value;
    const Instant now = Instant::now();
    if (!is_expired(it->second, now)) co_return it->second.value;
    // Expired under the read lock: decide again under the write lock with the same `now`,
    // so an insert that landed in between is never undone.
    K stored = it->first;
    g.reset();
    auto w = co_await state_->lock.write();
    auto again = inner.entries.find(Traits::view(stored));
    if (again != inner.entries.end() && is_expired(again->second, now)) {
      auto removed = inner.remove_at(again);
      (void)removed;
    }
    co_return std::nullopt;
  }

  // get for every key of `keys` (a range of lookup keys, which must stay alive until the
  // awaitable completes), in order, under one hold of the lock and one clock read: the
  // shared read lock, or the exclusive one in a cache with a time to idle. Expired entries
  // met are removed afterwards under the write lock, as get removes them.
  template <class Keys>
  boost::asio::awaitable<std::vector<std::optional<V>>> get_many(const Keys& keys) const {
    std::vector<std::optional<V>> out(std::size(keys));
    if (out.empty()) co_return out;
    auto& inner = state_->inner;
    if (time_to_idle_) {
      auto w = co_await state_->lock.write();
      const Instant now = Instant::now();
      std::size_t i = 0;
      for (const auto& key : keys) out[i++] = read_exclusive_locked(key, now);
      co_return out;
    }
    std::optional<CacheLock::ReadGuard> g = state_->lock.try_read_fast();
    if (!g) {
      auto slow = co_await state_->lock.read_slow();
      g.emplace(std::move(slow));
    }
    if (inner.entries.empty()) co_return out;
    const Instant now = read_clock();
    std::vector<K> expired;
    std::size_t i = 0;
    for (const auto& key : keys) {
      auto it = inner.entries.find(Traits::view(Lookup(key)));
      if (it != inner.entries.end()) {
        if (has_time_limit() && is_expired(it->second, now)) {
          expired.push_back(it->first);
        } else {
          out[i] = it->second.value;
        }
      }
      ++i;
    }
    g.reset();
    if (expired.empty()) co_return out;
    // As in get: decided again under the write lock with the same `now`.
    auto w = co_await state_->lock.write();
    for (const K& stored : expired) {
      auto again = inner.entries.find(Traits::view(stored));
      if (again != inner.entries.end() && is_expired(again->second, now)) {
        auto removed = inner.remove_at(again);
        (void)removed;
      }
    }
    co_return out;
  }

  // Stores `value` under `key`. A present key gets the new value and fresh stamps and
  // keeps its place in first-insertion order (no eviction runs); a new key is added after
  // eviction for room; with a capacity of 0 nothing is stored.
  boost::asio::awaitable<void> insert(K key, V value) const {
    auto r = co_await insert_and_return(std::move(key), std::move(value));
    (void)r;
  }

  // As insert, and gives a copy of the value stored (or, with a capacity of 0, the value).
  boost::asio::awaitable<V> insert_and_return(K key, V value) const {
    const Instant now = read_clock();
    auto w = co_await state_->lock.write();
    co_return insert_locked(std::move(key), std::move(value), now);
  }

  // insert for every (key, value) of `items`, in order, under one hold of the write lock;
  // every entry gets the same stamps.
  boost::asio::awaitable<void> insert_many(std::vector<std::pair<K, V>> items) const {
    if (items.empty()) co_return;
    const Instant now = read_clock();
    auto w = co_await state_->lock.write();
    for (auto& [key, value] : items) {
      auto stored = insert_locked(std::move(key), std::move(value), now);
      (void)stored;
    }
  }

  // Takes the key's entry out. Gives its value when it was live, none when it was absent
  // or expired (an expired entry is removed all the same).
  boost::asio::awaitable<std::optional<V>> remove(Lookup key) const {
    auto w = co_await state_->lock.write();
    auto& inner = state_->inner;
    auto removed = inner.remove_key(key);
    if (!removed) co_return std::nullopt;
    if (has_time_limit() && is_expired(*removed, Instant::now())) co_return std::nullopt;
    co_return std::move(removed->value);
  }

  // Removes the key's entry whatever its age; gives nothing.
  boost::asio::awaitable<void> invalidate(Lookup key) const {
    auto w = co_await state_->lock.write();
    auto removed = state_->inner.remove_key(key);
    (void)removed;
  }

  // invalidate for every key of `keys` (a range of lookup keys, which must stay alive until
  // the awaitable completes), under one hold of the write lock.
  template <class Keys>
  boost::asio::awaitable<void> invalidate_many(const Keys& keys) const {
    if (std::size(keys) == 0) co_return;
    auto w = co_await state_->lock.write();
    for (const auto& key : keys) {
      auto removed = state_->inner.remove_key(Lookup(key));
      (void)removed;
    }
  }

  // Every stored entry (expired ones not yet removed included), in no particular order.
  // Changes no stamp.
  boost::asio::awaitable<std::vector<std::pair<std::shared_ptr<const K>, V>>> snapshot() const {
    auto g = co_await state_->lock.read();
    std::vector<std::pair<std::shared_ptr<const K>, V>> out;
    out.reserve(state_->inner.entries.size());
    for (const auto& [k, e] : state_->inner.entries) out.emplace_back(std::make_shared<const K>(k), e.value);
    co_return out;
  }

  // Drops every entry; the sequence counter and the eviction counts stay.
  boost::asio::awaitable<void> clear() const {
    auto w = co_await state_->lock.write();
    state_->inner.clear();
  }

  // A copy of the stored key equal to `key` (the stored form, which may differ from the
  // probe where equality ignores part of a key). The caller holds the cache's lock.
  static std::optional<K> find_key(const Inner& inner, Lookup key) {
    if (inner.entries.empty()) return std::nullopt;
    auto it = inner.entries.find(Traits::view(key));
    if (it == inner.entries.end()) return std::nullopt;
    return it->first;
  }

  // Get-or-initialise. A hit gives the cached value and drops `init` unrun. On a miss the
  // key's init mutex is taken, the key looked up again, and only if it is still missing
  // `init` runs (without the cache lock held) and its value is inserted; tasks that waited
  // on the same mutex then find that value. `init` must own what it uses.
  //
  // Cancellation at any wait: the init mutex is released (a waiter then runs its own
  // initialiser), nothing is inserted, and the mutex map is cleaned without waiting.
  boost::asio::awaitable<V> get_with(K key, boost::asio::awaitable<V> init) const {
    auto hit = co_await get(Traits::view(key));
    if (hit) co_return std::move(*hit);
    co_return co_await get_with_slow(std::move(key), std::move(init));
  }

  // As get_with with a borrowed key; an owned key is made on the slow path only.
  boost::asio::awaitable<V> get_with_by_ref(Lookup key, boost::asio::awaitable<V> init) const {
    auto hit = co_await get(key);
    if (hit) co_return std::move(*hit);
    co_return co_await get_with_slow(Traits::to_owned(key), std::move(init));
  }

  // The slow path of get_with, one per key and value type whatever the initialiser.
  boost::asio::awaitable<V> get_with_slow(K key, boost::asio::awaitable<V> init) const {
    std::shared_ptr<InitLocks> locks = state_->init_locks;
    const std::uint64_t key_hash = Traits::hash(Traits::view(key), locks->key_seed());
    auto handle = co_await locks->acquire(key_hash);
    InitLockCleanup cleanup(locks, key_hash, std::move(handle));
    std::optional<V> result;
    {
      auto held = co_await cleanup.mutex()->lock();
      result = co_await get(Traits::view(key));
      if (!result) {
        V made = co_await std::move(init);
        V stored = co_await insert_and_return(std::move(key), std::move(made));
        result.emplace(std::move(stored));
      }
    }
    auto mine = cleanup.disarm();
    co_await locks->reclaim(key_hash, mine);
    co_return std::move(*result);
  }

  // The cache's init locks (shared with every copy of the cache).
  const std::shared_ptr<InitLocks>& init_locks() const { return state_->init_locks; }

 private:
  friend struct PortableCacheBuilder<K, V>;
  friend struct PortableCacheProbe<K, V>;

  struct State {
    explicit State(std::uint64_t seed) : inner(seed) {}
    CacheLock lock;
    Inner inner;
    std::shared_ptr<InitLocks> init_locks = std::make_shared<InitLocks>();
  };

  explicit PortableCache(const PortableCacheBuilder<K, V>& b)
      : max_capacity_(b.max_capacity_),
        time_to_live_(b.time_to_live_),
        time_to_idle_(b.time_to_idle_),
        eviction_predicate_(b.eviction_predicate_),
        state_(std::make_shared<State>(random_seed())) {}

  bool has_time_limit() const { return time_to_live_ || time_to_idle_; }
  Instant read_clock() const { return has_time_limit() ? Instant::now() : Instant(); }

  // Exact at the limit: an elapsed time equal to it has expired. A stamp later than `now`
  // counts as no time elapsed.
  bool is_expired(const CacheEntry<V>& e, Instant now) const {
    if (time_to_live_ && now.saturating_duration_since(e.inserted_at) >= *time_to_live_) return true;
    if (time_to_idle_ && now.saturating_duration_since(e.last_accessed) >= *time_to_idle_) return true;
    return false;
  }

  // The read of a cache with a time to idle: a hit moves `last_accessed`.
  boost::asio::awaitable<std::optional<V>> get_exclusive(Lookup key) const {
    auto w = co_await state_->lock.write();
    co_return read_exclusive_locked(key, Instant::now());
  }

  // get_exclusive's read at `now`, with the write lock held: an expired entry is removed.
  std::optional<V> read_exclusive_locked(Lookup key, Instant now) const {
    auto& inner = state_->inner;
    if (inner.entries.empty()) return std::nullopt;
    auto it = inner.entries.find(Traits::view(key));
    if (it == inner.entries.end()) return std::nullopt;
    if (is_expired(it->second, now)) {
      auto removed = inner.remove_at(it);
      (void)removed;
      return std::nullopt;
    }
    it->second.last_accessed = now;
    return it->second.value;
  }

  // insert_and_return's store, with the write lock held.
  V insert_locked(K key, V value, Instant now) const {
    auto& inner = state_->inner;
    auto it = inner.entries.find(Traits::view(key));
    if (it != inner.entries.end()) {
      it->second.value = std::move(value);
      it->second.inserted_at = now;
      it->second.last_accessed = now;
      return it->second.value;
    }
    if (max_capacity_ && *max_capacity_ == 0) return value;
    V out = value;
    inner.insert_new(std::move(key), std::move(value), now, max_capacity_, eviction_predicate_);
    return out;
  }

  std::optional<std::uint64_t> max_capacity_;
  std::optional<Duration> time_to_live_;
  std::optional<Duration> time_to_idle_;
  EvictionPredicate<V> eviction_predicate_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace oriel::portable_cache
