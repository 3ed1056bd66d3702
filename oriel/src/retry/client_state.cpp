/*
 * Builds the retry state's caches and limiter from the capacities and time limits of the cache
 * configuration.
 */
#include "retry/client_state.hpp"

namespace oriel::retry {

namespace {
template <class K, class V>
portable_cache::PortableCache<K, V> build_cache(const cache_config::CacheEntryConfig& c) {
  auto b = portable_cache::PortableCache<K, V>::builder();
  b.max_capacity(c.capacity);
  // Without a configured limit the builder's own expiry setting is left untouched.
  if (c.time_limit) b.time_to_live(*c.time_limit);
  return b.build();
}
}  // namespace

// The counter and the undecryptable set fall back to their class's default lifetime when no limit
// is configured; the caches from build_cache have no such fallback here.
ClientRetryState::ClientRetryState(const cache_config::CacheConfig& config)
    : counter(config.retry_counts.capacity, config.retry_counts.time_limit.value_or(RetryCounter::kDefaultTimeToLive)),
      undecryptable(config.undecryptable_events.capacity,
                    config.undecryptable_events.time_limit.value_or(UndecryptableDispatchSet::kDefaultTimeToLive)),
      pdo_requested(build_cache<events::ChatMessageId, bool>(config.pdo_requested_ids)),
      pdo_pending(build_cache<events::ChatMessageId, pdo::PendingPdoRequest>(config.pdo_requests)),
      recreations(build_cache<oriel_binary::Jid, oriel_core::time::Instant>(config.session_recreations)),
      limiter(config.resend_buckets_capacity) {}

}  // namespace oriel::retry
