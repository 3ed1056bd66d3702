#include "retry/resend_rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace oriel::retry {

using oriel_core::time::Instant;

ResendRateLimiter::ResendRateLimiter(std::uint64_t capacity, std::uint32_t burst, std::uint32_t per_minute)
    : buckets_(portable_cache::PortableCache<oriel_binary::Jid, std::shared_ptr<Cell>>::builder()
                   .max_capacity(std::max<std::uint64_t>(capacity, 1))
                   .build()),
      burst_(burst),
      per_minute_(per_minute) {}

boost::asio::awaitable<std::shared_ptr<ResendRateLimiter::Cell>> ResendRateLimiter::new_cell(double tokens) {
  auto cell = std::make_shared<Cell>();
  cell->bucket = TokenBucket{tokens, Instant::now()};
  co_return cell;
}

boost::asio::awaitable<bool> ResendRateLimiter::try_acquire(oriel_binary::Jid chat) {
  if (burst_ == 0) co_return true;
  const double capacity = static_cast<double>(burst_);
  const double rate = static_cast<double>(per_minute_) / 60.0;
  // A plain read first: the initialiser's frame is made only on a miss.
  std::shared_ptr<Cell> cell;
  if (auto hit = co_await buckets_.get(chat)) {
    cell = std::move(*hit);
  } else {
    auto init = new_cell(capacity);
    cell = co_await buckets_.get_with(chat, std::move(init));
  }
  bool ok = false;
  {
    // Uncontended, the lock is taken without suspending.
    std::optional<oriel_core::sync::Mutex::Guard> guard = cell->mutex.try_lock();
    if (!guard) guard.emplace(co_await cell->mutex.lock());
    TokenBucket& b = cell->bucket;
    const Instant now = Instant::now();
    const std::uint64_t nanos = now.saturating_nanos_since(b.last_refill);
    const double elapsed = static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
    b.tokens = std::fmin(capacity, b.tokens + rate * elapsed);
    b.last_refill = now;
    if (b.tokens >= 1.0) {
      b.tokens -= 1.0;
      ok = true;
    }
  }
  if (!ok) throttled_.fetch_add(1, std::memory_order_relaxed);
  co_return ok;
}

boost::asio::awaitable<std::optional<TokenBucket>> ResendRateLimiter::peek(oriel_binary::Jid chat) const {
  auto cell = co_await buckets_.get(chat);
  if (!cell || !*cell) co_return std::nullopt;
  auto guard = co_await (*cell)->mutex.lock();
  co_return (*cell)->bucket;
}

}  // namespace oriel::retry
