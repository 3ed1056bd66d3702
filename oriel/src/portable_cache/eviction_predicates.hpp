#pragma once

// The eviction predicate of the client's caches of per-key locks: a lock may be evicted
// only while the cache holds the sole reference, so a lock that a task holds, or waits
// for, is never evicted.

#include <memory>

#include "oriel_core/sync/mutex.hpp"

namespace oriel::portable_cache {

inline bool lock_is_evictable(const std::shared_ptr<oriel_core::sync::Mutex>& lock) { return lock.use_count() < 2; }

}  // namespace oriel::portable_cache
