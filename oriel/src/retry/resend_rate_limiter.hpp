// Caps re-sends into one chat with a token bucket per chat: a burst at once, then a fixed
// rate. Buckets live in a PortableCache (oldest chat evicted at capacity); each bucket has
// its own async mutex, under which it is refilled and spent, so concurrent calls for one
// chat never spend the same token.
//
// Threads: try_acquire may run on any task and thread. Lifetimes: the limiter must outlive
// the awaitables it returns. Cancellation: a call cancelled while waiting for the bucket's
// mutex spends nothing and counts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/time.hpp"

namespace oriel::retry {

struct TokenBucket {
  double tokens = 0;
  oriel_core::time::Instant last_refill;
};

class ResendRateLimiter {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 4096;
  static constexpr std::uint32_t kDefaultBurst = 20;
  static constexpr std::uint32_t kDefaultPerMinute = 10;

  // `capacity` chats (at least 1); `burst` 0 switches the limiter off.
  explicit ResendRateLimiter(std::uint64_t capacity = kDefaultCapacity, std::uint32_t burst = kDefaultBurst,
                             std::uint32_t per_minute = kDefaultPerMinute);

  // True: resend now, one token spent. False: do not resend; the refusal is counted.
  boost::asio::awaitable<bool> try_acquire(oriel_binary::Jid chat);

  // Refusals since the limiter was made.
  std::uint64_t throttled() const noexcept { return throttled_.load(std::memory_order_relaxed); }
  // The chat's bucket as it stands, for tests and diagnostics; none when it has none.
  boost::asio::awaitable<std::optional<TokenBucket>> peek(oriel_binary::Jid chat) const;

 private:
  struct Cell {
    oriel_core::sync::Mutex mutex;
    TokenBucket bucket;
  };
  static boost::asio::awaitable<std::shared_ptr<Cell>> new_cell(double tokens);

  portable_cache::PortableCache<oriel_binary::Jid, std::shared_ptr<Cell>> buckets_;
  std::atomic<std::uint64_t> throttled_{0};
  std::uint32_t burst_;
  std::uint32_t per_minute_;
};

}  // namespace oriel::retry
