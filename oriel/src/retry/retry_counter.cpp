#include "retry/retry_counter.hpp"

#include <algorithm>

namespace oriel::retry {

RetryCounter::RetryCounter(std::uint64_t capacity, oriel_core::Duration ttl)
    : cache_(portable_cache::PortableCache<std::string, RetryCounterEntry>::builder()
                 .max_capacity(capacity)
                 .time_to_live(ttl)
                 .build()) {}

boost::asio::awaitable<std::optional<std::uint8_t>> RetryCounter::advance(std::string key, RetryReason reason) {
  auto guard = co_await update_.lock();
  std::optional<RetryCounterEntry> stored = co_await cache_.get(key);
  const std::uint8_t count = stored ? stored->count : 0;
  if (count >= kMaxRetryCount) co_return std::nullopt;
  const auto next = static_cast<std::uint8_t>(count + 1);
  RetryCounterEntry entry{next, reason};
  co_await cache_.insert(std::move(key), std::move(entry));
  co_return next;
}

boost::asio::awaitable<void> RetryCounter::raise_to(std::string key, std::uint8_t count) {
  const auto capped = std::min(count, kMaxRetryCount);
  if (capped == 0) co_return;
  auto guard = co_await update_.lock();
  std::optional<RetryCounterEntry> stored = co_await cache_.get(key);
  if (stored && stored->count >= capped) co_return;
  RetryCounterEntry entry{capped, stored ? stored->reason : std::nullopt};
  co_await cache_.insert(std::move(key), std::move(entry));
}

boost::asio::awaitable<std::optional<RetryCounterEntry>> RetryCounter::get(std::string key) const {
  co_return co_await cache_.get(key);
}

}  // namespace oriel::retry
