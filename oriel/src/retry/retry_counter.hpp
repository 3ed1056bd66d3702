// The per-message retry counter: how many retry receipts were sent for a message (1 to 5)
// and the last reason, keyed by make_retry_cache_key. Entries expire an hour after their
// last update and the oldest are evicted past the capacity. Each update is one
// read-modify-write behind the counter's own async mutex, so concurrent failures of one
// message get distinct counts.
//
// Threads: any task and thread. Lifetimes: the counter must outlive the awaitables it
// returns. Cancellation: a call cancelled before it holds the mutex changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/portable_cache/portable_cache.hpp"
#include "retry/retry_receipt.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::retry {

struct RetryCounterEntry {
  std::uint8_t count = 0;
  std::optional<RetryReason> reason;
  friend bool operator==(const RetryCounterEntry&, const RetryCounterEntry&) = default;
};

class RetryCounter {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 500;
  static constexpr oriel_core::Duration kDefaultTimeToLive = oriel_core::Duration::from_secs(3600);

  explicit RetryCounter(std::uint64_t capacity = kDefaultCapacity, oriel_core::Duration ttl = kDefaultTimeToLive);

  // The next attempt's count (stored count + 1, or 1), stored with `reason`; none when the
  // stored count is already 5 (nothing is stored then).
  boost::asio::awaitable<std::optional<std::uint8_t>> advance(std::string key, RetryReason reason);
  // A received retransmission carrying `count`: raises the stored count to it (capped at 5),
  // keeping the stored reason; a new entry has none; a higher stored count stays.
  boost::asio::awaitable<void> raise_to(std::string key, std::uint8_t count);
  boost::asio::awaitable<std::optional<RetryCounterEntry>> get(std::string key) const;

 private:
  portable_cache::PortableCache<std::string, RetryCounterEntry> cache_;
  oriel_core::sync::Mutex update_;
};

}  // namespace oriel::retry
