#include "oriel/portable_cache/init_locks.hpp"

#include <cstdio>
#include <cstdlib>

namespace oriel::portable_cache {

InitLocks::InitLocks() : map_(0, U64Hash{random_seed()}), key_seed_(random_seed()) {}

boost::asio::awaitable<InitLocks::KeyLock> InitLocks::acquire(std::uint64_t key_hash) {
  auto g = co_await locks_.lock();
  auto& slot = map_[key_hash];
  if (!slot) slot = std::make_shared<oriel_core::sync::Mutex>();
  KeyLock out = slot;
  g.unlock();
  co_return out;
}

void InitLocks::reclaim_locked(std::uint64_t key_hash, const KeyLock& lock) {
  // Only acquire makes references, under the same mutex, so the count cannot rise here.
  if (lock.use_count() > 2 || map_.empty()) return;
  auto it = map_.find(key_hash);
  if (it != map_.end() && it->second == lock) map_.erase(it);
}

boost::asio::awaitable<void> InitLocks::reclaim(std::uint64_t key_hash, const KeyLock& lock) {
  auto g = co_await locks_.lock();
  reclaim_locked(key_hash, lock);
}

void InitLocks::try_reclaim(std::uint64_t key_hash, const KeyLock& lock) noexcept {
  if (auto g = locks_.try_lock()) reclaim_locked(key_hash, lock);
}

std::optional<std::size_t> InitLocks::try_size() {
  auto g = locks_.try_lock();
  if (!g) return std::nullopt;
  return map_.size();
}

InitLockCleanup::~InitLockCleanup() {
  if (!lock_) return;
  InitLocks::KeyLock lock = std::move(lock_);
  locks_->try_reclaim(key_hash_, lock);
}

InitLocks::KeyLock InitLockCleanup::disarm() {
  if (!lock_) {
    std::fputs("init-lock cleanup disarmed twice\n", stderr);
    std::abort();
  }
  return std::move(lock_);
}

}  // namespace oriel::portable_cache
