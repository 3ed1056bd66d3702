#pragma once

// Shared helpers of the cache tests: a look inside a cache, and the order of its keys.

#include <string>
#include <vector>

#include "oriel/portable_cache/portable_cache.hpp"

template <class K, class V>
struct oriel::portable_cache::PortableCacheProbe {
  static CacheInner<K, V>& inner(const PortableCache<K, V>& c) { return c.state_->inner; }
  static CacheLock& lock(const PortableCache<K, V>& c) { return c.state_->lock; }
};

namespace cache_test {

template <class K, class V>
using Probe = oriel::portable_cache::PortableCacheProbe<K, V>;

template <class K, class V>
oriel::portable_cache::CacheInner<K, V>& inner_of(const oriel::portable_cache::PortableCache<K, V>& c) {
  return Probe<K, V>::inner(c);
}

// The stored keys, oldest first, checking on the way that both maps agree.
template <class K, class V>
std::vector<K> keys_in_order(const oriel::portable_cache::PortableCache<K, V>& c) {
  auto& in = Probe<K, V>::inner(c);
  std::vector<K> out;
  for (const auto& [seq, k] : in.order) {
    auto it = in.entries.find(oriel::portable_cache::CacheKeyTraits<K>::view(*k));
    if (it == in.entries.end() || &it->first != k || it->second.seq != seq || seq >= in.next_seq) return {};
    out.push_back(*k);
  }
  if (out.size() != in.entries.size()) return {};
  return out;
}

}  // namespace cache_test
