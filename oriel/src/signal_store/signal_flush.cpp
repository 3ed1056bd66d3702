#include "oriel/signal_store/signal_flush.hpp"

#include <spdlog/logger.h>

#include "portable_cache/eviction_predicates.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/duration_format.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::signal_store {

namespace {

constexpr std::uint64_t kRunning = 1;
constexpr std::uint64_t kRerun = 2;
constexpr auto kFirstDelay = oriel_core::Duration::from_millis(25);
constexpr auto kMaxDelay = oriel_core::Duration::from_secs(5);

boost::asio::awaitable<SignalFlushController::SharedLock> new_lock() {
  co_return std::make_shared<oriel_core::sync::Mutex>();
}

}  // namespace

void log_signal_flush_error(std::string_view label, const std::optional<std::string>& detail,
                            const SignalMaintenanceError& error) {
  static const auto log = oriel_core::log::logger("oriel::client::adapters");
  if (!log->should_log(spdlog::level::err)) return;
  if (detail) {
    log->error("Failed to flush signal cache ({} {}): {}", label, *detail, error.debug());
  } else {
    log->error("Failed to flush signal cache ({}): {}", label, error.debug());
  }
}

// ---- SignalFlushController ----

SignalFlushController::SignalFlushController(Options options)
    : options_(std::move(options)),
      generation_(options_.connection_generation ? options_.connection_generation
                                                 : std::make_shared<std::atomic<std::uint64_t>>(0)),
      session_locks_(cache_config::build_plain_cache<std::string, SharedLock>(options_.session_lock_capacity,
                                                                             &portable_cache::lock_is_evictable)),
      group_locks_(cache_config::build_plain_cache<oriel_binary::Jid, SharedLock>(options_.group_lock_capacity,
                                                                                 &portable_cache::lock_is_evictable)) {}

std::shared_ptr<SignalFlushController> SignalFlushController::create(Options options) {
  return std::shared_ptr<SignalFlushController>(new SignalFlushController(std::move(options)));
}

void SignalFlushController::set_owner(std::weak_ptr<void> owner) {
  std::lock_guard<std::mutex> g(owner_mutex_);
  if (!owner_) owner_ = std::move(owner);
}

std::shared_ptr<void> SignalFlushController::owner() const {
  std::lock_guard<std::mutex> g(owner_mutex_);
  return owner_ ? owner_->lock() : nullptr;
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> SignalFlushController::flush_signal_cache() {
  std::shared_ptr<store::SignalStore> backend = options_.persistence->get_device_snapshot()->backend;
  auto flushed = co_await options_.cache->flush(std::move(backend));
  if (!flushed) co_return std::unexpected(oriel_core::Error("Failed to flush signal cache", flushed.error()));
  co_return std::expected<void, oriel_core::Error>{};
}

boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> SignalFlushController::flush_signal_cache_batch_safe() {
  const bool batching = options_.inbound.is_active && options_.inbound.is_active();
  if (!batching) {
    auto flushed = co_await flush_signal_cache();
    if (!flushed) co_return std::unexpected(SignalMaintenanceError::storage(std::move(flushed.error())));
    co_return std::expected<void, SignalMaintenanceError>{};
  }
  std::shared_ptr<void> strong = owner();
  if (!strong || !options_.inbound.flush_inbound_commits_under_permit) {
    co_return std::unexpected(SignalMaintenanceError::drain_shutting_down());
  }
  const bool durable = co_await options_.inbound.flush_inbound_commits_under_permit(std::move(strong));
  if (!durable) co_return std::unexpected(SignalMaintenanceError::drain_commit_failed());
  co_return std::expected<void, SignalMaintenanceError>{};
}

boost::asio::awaitable<void> SignalFlushController::flush_signal_cache_batch_safe_logged(std::string label,
                                                                                         std::optional<std::string> detail) {
  auto flushed = co_await flush_signal_cache_batch_safe();
  if (!flushed) log_signal_flush_error(label, detail, flushed.error());
}

boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> SignalFlushController::persist_signal_state_pre_wire() {
  const bool needed = co_await options_.cache->needs_pre_wire_flush();
  if (!needed) {
    schedule_signal_flush(current_generation());
    co_return std::expected<void, SignalMaintenanceError>{};
  }
  auto flushed = co_await flush_signal_cache_batch_safe();
  co_return flushed;
}

void SignalFlushController::schedule_signal_flush(std::uint64_t g) {
  for (;;) {
    if (current_generation() != g) return;
    std::uint64_t w = flush_state_.load(std::memory_order_acquire);
    if (w / 4 > g) return;
    if (w / 4 == g && (w & kRunning) != 0) {
      if ((w & kRerun) != 0) return;
      if (flush_state_.compare_exchange_strong(w, w | kRerun, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if (!flush_state_.compare_exchange_strong(w, g * 4 + kRunning, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      continue;
    }
    if (!owner()) {
      flush_state_.store(g * 4, std::memory_order_release);
      return;
    }
    spawn_signal_flush_worker(g);
    return;
  }
}

void SignalFlushController::spawn_signal_flush_worker(std::uint64_t g) {
  auto task = worker(weak_from_this(), g);
  options_.runtime->spawn(std::move(task)).detach();
}

boost::asio::awaitable<void> SignalFlushController::worker(std::weak_ptr<SignalFlushController> weak, std::uint64_t g) {
  static const auto log = oriel_core::log::logger("oriel::signal_flush");
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  {
    auto self = weak.lock();
    if (!self) co_return;
    runtime = self->options_.runtime;
  }
  oriel_core::Duration delay = kFirstDelay;
  for (;;) {
    co_await runtime->sleep(delay);
    auto self = weak.lock();
    if (!self) co_return;
    // The owner stays held for the pass: the generation counter may be one of its members.
    std::shared_ptr<void> owner = self->owner();
    if (!owner) co_return;
    std::expected<void, SignalMaintenanceError> flushed;
    {
      auto held = co_await self->flush_mutex_.lock();
      if (self->current_generation() != g) co_return;
      flushed = co_await self->flush_signal_cache_batch_safe();
    }
    if (!flushed) {
      if (self->flush_state_.load(std::memory_order_acquire) / 4 != g) co_return;
      delay = delay.saturating_add(delay);
      if (delay > kMaxDelay) delay = kMaxDelay;
      if (log->should_log(spdlog::level::err)) {
        log->error("Coalesced signal flush failed; retrying in {}: {}", oriel_core::text::debug_duration(delay),
                   flushed.error().debug());
      }
      continue;
    }
    delay = kFirstDelay;
    std::uint64_t w = self->flush_state_.load(std::memory_order_acquire);
    bool rerun = false;
    for (;;) {
      if (w / 4 != g) co_return;
      rerun = (w & kRerun) != 0;
      const std::uint64_t next = (w & ~(kRunning | kRerun)) | (rerun ? kRunning : 0);
      if (self->flush_state_.compare_exchange_strong(w, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        break;
      }
    }
    if (!rerun) co_return;
  }
}

// ---- locks ----

boost::asio::awaitable<SignalFlushController::SharedLock> SignalFlushController::session_lock_for(
    std::string_view key) {
  auto hit = co_await session_locks_.get(key);
  if (hit) co_return std::move(*hit);
  auto init = new_lock();
  co_return co_await session_locks_.get_with_slow(std::string(key), std::move(init));
}

boost::asio::awaitable<oriel_core::sync::Mutex::Guard> SignalFlushController::group_distribution_lock(
    oriel_binary::Jid group) {
  auto hit = co_await group_locks_.get(group);
  SharedLock lock;
  if (hit) {
    lock = std::move(*hit);
  } else {
    auto init = new_lock();
    lock = co_await group_locks_.get_with_slow(std::move(group), std::move(init));
  }
  co_return co_await oriel_core::sync::Mutex::lock_owned(std::move(lock));
}

}  // namespace oriel::signal_store
