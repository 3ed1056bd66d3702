// The connection loop: one connection after the other, with the reconnect decision and the
// Fibonacci backoff between them.

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/connection_core.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel/service/race.hpp"
#include "client/lifecycle_log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

// The last login lasted this long: the backoff starts again from the first term.
constexpr std::uint64_t kLoginResetMs = 30'000;

asio::awaitable<bool> sleep_done(std::shared_ptr<oriel_core::runtime::Runtime> rt, oriel_core::Duration d) {
  co_await rt->sleep(d);
  co_return true;
}

}  // namespace

oriel_core::Duration fibonacci_backoff(std::uint32_t attempt) {
  constexpr std::uint64_t kCap = 900'000;
  std::uint64_t prev = 1'000;
  std::uint64_t cur = 1'000;
  std::uint64_t base = 1'000;
  for (std::uint32_t i = 0; i < attempt; ++i) {
    base = cur;
    const std::uint64_t next = std::min(cur + prev, kCap);
    prev = cur;
    cur = next;
    if (base == kCap && prev == kCap) break;  // every later term is the cap
  }
  const std::uint64_t jitter = base / 10;
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> pick(0, 2 * jitter);
  const std::uint64_t ms = base + pick(rng) - jitter;
  return oriel_core::Duration::from_millis(ms);
}

asio::awaitable<void> ConnectionCore::run() {
  auto self = shared_from_this();
  auto log = lifecycle_log();
  if (shutdown_.signal().is_fired()) {
    log->warn("Client `run` called after shutdown.");
    co_return;
  }
  if (state_.is_running.exchange(true)) {
    log->warn("Client `run` method called while already running.");
    co_return;
  }
  if (shutdown_.signal().is_fired()) {
    state_.is_running.store(false);
    co_return;
  }
  // A run of repeated connect failures is counted in the log when the loop ends.
  struct FlushRepeats {
    oriel_core::log::RepeatedLine* lines;
    ~FlushRepeats() { lines->flush(); }
  } flush_repeats{&connect_failure_log_};
  bool first = true;
  for (;;) {
    if (!state_.is_running.load()) {
      log->info("Client run loop has shut down.");
      co_return;
    }
    if (!first) state_.reconnects.fetch_add(1);
    first = false;
    // Connect, read until the end, tear down, raise the disconnected event.
    (void)co_await run_connection_pass();
    if (!state_.is_running.load()) {
      // Stopped during the pass (possibly before it could mark the disconnect expected).
      log->info("Client run loop has shut down.");
      co_return;
    }

    if (!state_.auto_reconnect.load()) {
      log->info("Auto-reconnect disabled, shutting down.");
      state_.is_running.store(false);
      state_.connection_state_event.notify_waiters();
      log->info("Client run loop has shut down.");
      co_return;
    }
    if (state_.expected_disconnect.load()) {
      state_.reconnect_attempt.store(0);
      state_.last_login_ms.store(0);
      log->info("Expected disconnect (e.g., 515), reconnecting immediately...");
      continue;
    }
    const std::uint64_t login_at = state_.last_login_ms.exchange(0);
    const bool rate_limited = state_.rate_limited_backoff.load();
    if (login_at != 0 && !rate_limited) {
      const std::uint64_t now = oriel_core::stats::SessionStats::now_ms();
      if (now > login_at && now - login_at >= kLoginResetMs) state_.reconnect_attempt.store(0);
    }
    const std::uint32_t attempt = state_.reconnect_attempt.fetch_add(1);
    const oriel_core::Duration delay = fibonacci_backoff(attempt);
    log->info("Will attempt to reconnect in {} (attempt {})", oriel_core::text::debug_duration(delay), attempt + 1);
    auto sleep = sleep_done(runtime_, delay);
    auto stop = oriel_core::runtime::wait_for_shutdown(shutdown_.signal());
    auto slept = co_await detail::unless_stopped(std::move(sleep), std::move(stop));
    if (!slept) log->debug("Shutdown signalled during reconnect backoff, exiting run loop.");
  }
}

}  // namespace oriel::client
