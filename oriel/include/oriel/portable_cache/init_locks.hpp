#pragma once

// Per-key initialisation locks of one cache: an async mutex per 64-bit key hash, made on
// demand and removed again when no task holds or waits for it. Lock order: a key's init
// mutex is taken before the cache's own lock; the map's mutex (`locks`) is held only for
// map work, never while waiting for another lock.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "oriel/portable_cache/cache_key.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::portable_cache {

class InitLocks {
 public:
  using KeyLock = std::shared_ptr<oriel_core::sync::Mutex>;

  // An empty map with a seed of its own, and a separately seeded key hasher.
  InitLocks();
  InitLocks(const InitLocks&) = delete;
  InitLocks& operator=(const InitLocks&) = delete;

  // The seed that turns a cache key into its key hash (CacheKeyTraits<K>::hash).
  std::uint64_t key_seed() const noexcept { return key_seed_; }

  // The init mutex of `key_hash`, made when the map has none; the caller holds one more
  // reference. Cancelled while waiting for the map, it has made nothing.
  boost::asio::awaitable<KeyLock> acquire(std::uint64_t key_hash);
  // Removes the map's entry when only the map and the caller hold `lock` and the entry is
  // that very mutex. `lock` must stay alive until the awaitable completes; the caller's
  // reference is left to the caller.
  boost::asio::awaitable<void> reclaim(std::uint64_t key_hash, const KeyLock& lock);
  // The same rule without waiting: does nothing when the map's mutex is busy.
  void try_reclaim(std::uint64_t key_hash, const KeyLock& lock) noexcept;

  // Entries in the map, or none when the map's mutex is busy (for tests and diagnostics).
  std::optional<std::size_t> try_size();

 private:
  void reclaim_locked(std::uint64_t key_hash, const KeyLock& lock);

  struct U64Hash {
    std::uint64_t seed;
    std::size_t operator()(std::uint64_t v) const noexcept { return detail::hash_u64(v, seed); }
  };

  oriel_core::sync::Mutex locks_;
  std::unordered_map<std::uint64_t, KeyLock, U64Hash> map_;
  std::uint64_t key_seed_;
};

// Armed on the stack of one get-or-initialise call with that call's reference to the key's
// init mutex. Destroyed while armed (the call was abandoned at a wait), it reclaims without
// waiting and drops the reference.
class InitLockCleanup {
 public:
  InitLockCleanup(std::shared_ptr<InitLocks> locks, std::uint64_t key_hash, InitLocks::KeyLock lock)
      : locks_(std::move(locks)), key_hash_(key_hash), lock_(std::move(lock)) {}
  InitLockCleanup(const InitLockCleanup&) = delete;
  InitLockCleanup& operator=(const InitLockCleanup&) = delete;
  ~InitLockCleanup();

  // The guarded mutex while armed.
  oriel_core::sync::Mutex* mutex() const noexcept { return lock_.get(); }
  // Hands the reference to the caller; the guard then does nothing. A second call ends the
  // process with "init-lock cleanup disarmed twice".
  InitLocks::KeyLock disarm();

 private:
  std::shared_ptr<InitLocks> locks_;
  std::uint64_t key_hash_;
  InitLocks::KeyLock lock_;
};

}  // namespace oriel::portable_cache
