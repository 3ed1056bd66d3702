/*
 * Holds waiting tasks until offline delivery ends, and lets one caller per connection generation
 * finish it. A finish normally runs as a detached task that commits the tail and then publishes
 * live state, which sets the completed flag, settles receipts, wakes the waiters and sends the
 * event. A waiter that times out starts the same finish itself and then waits for it up to a
 * second deadline. The generation is compared after suspensions, so that work begun for one
 * connection does not act on the next.
 */
#include "prekeys/offline_sync_gate.hpp"

#include <algorithm>
#include <limits>

#include "oriel_core/log.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/time.hpp"
#include "prekeys/prekeys_log.hpp"

namespace oriel::prekeys {

namespace {

const auto& gate_log() {
  static const auto logger = oriel_core::log::logger("Client/OfflineSync");
  return logger;
}

// A generation change or an expected disconnect does not wake the notifier here, so the second
// wait looks again at least this often.
constexpr oriel_core::Duration kDrainRecheck = oriel_core::Duration::from_secs(1);

}  // namespace

boost::asio::awaitable<void> OfflineSyncGate::wait_for_offline_delivery_end_with_timeout(oriel_core::Duration timeout) {
  // Keeps the gate alive while this coroutine is suspended.
  auto self = shared_from_this();
  const std::uint64_t captured = generation();
  {
    // Listening starts before the flag is read. Publishing stores the flag and then notifies, so a
    // finish that falls between the two steps is not missed.
    auto listener = notifier_.listen();
    if (completed_->load(std::memory_order_acquire)) co_return;
    auto woke = co_await oriel_core::runtime::timeout(*parts_.runtime, timeout, listener.wait());
    if (woke) co_return;
  }
  // The timeout belongs to the connection captured at entry. Without this test a leftover waiter
  // would end offline delivery for a newer connection.
  if (generation() != captured || parts_.expected_disconnect->load(std::memory_order_acquire)) {
    gate_log()->debug("Offline sync timeout ignored: connection generation changed or disconnected");
    co_return;
  }
  // (No structured bindings: g++ 12 mishandles them in coroutine frames.)
  const auto progress = host_.offline_progress();
  const std::uint64_t processed = progress.first;
  const std::uint64_t total = progress.second;
  gate_log()->warn("Offline sync timed out after {} (processed {} of {} items); marking sync complete",
                   oriel_core::text::debug_duration(timeout), processed, total);
  // The count is clamped to 2147483647 before the cast, as a larger value would not fit the signed
  // parameter.
  complete_offline_sync(static_cast<std::int32_t>(
      std::min<std::uint64_t>(processed, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))));

  // The deadline is fixed once, so the repeated short waits cannot extend it.
  const oriel_core::time::Instant deadline = oriel_core::time::Instant::now() + timeout;
  for (;;) {
    auto listener = notifier_.listen();
    if (completed_->load(std::memory_order_acquire) || generation() != captured ||
        parts_.expected_disconnect->load(std::memory_order_acquire)) {
      break;
    }
    if (!(oriel_core::time::Instant::now() < deadline)) {
      gate_log()->warn("Drain finisher still running {} after the offline sync timeout; proceeding without it",
                       oriel_core::text::debug_duration(timeout));
      break;
    }
    (void)co_await oriel_core::runtime::timeout(*parts_.runtime, kDrainRecheck, listener.wait());
  }
}

void OfflineSyncGate::complete_offline_sync(std::int32_t count) {
  host_.deactivate_offline_metrics();
  // Claims are stored as generation + 1 to keep 0 free for "none": generation 0 claims 1.
  const std::uint64_t mine = generation() + 1;
  std::uint64_t seen = claimed_for_.load(std::memory_order_acquire);
  do {
    // A failed exchange reloads `seen`. If another caller has claimed this generation, the loop
    // returns; after a spurious failure it tries again.
    if (seen == mine) return;
  } while (!claimed_for_.compare_exchange_weak(seen, mine, std::memory_order_acq_rel));
  if (auto client = host_.upgrade_client()) {
    parts_.runtime->spawn_detached(finish_offline_sync(shared_from_this(), std::move(client), generation(), count));
    return;
  }
  sessions_log()->error("complete_offline_sync: self_weak upgrade failed; dropping the drain tail and switching to live mode");
  host_.force_live_dropping_entries();
  // No tail commit ran, so durability is passed as none: held receipts are neither sent nor
  // cleared.
  publish_offline_sync_live_state(count, std::nullopt);
}

boost::asio::awaitable<void> OfflineSyncGate::finish_offline_sync(std::shared_ptr<OfflineSyncGate> gate,
                                                                  std::shared_ptr<void> client, std::uint64_t generation,
                                                                  std::int32_t count) {
  const bool durable = co_await gate->host_.flush_inbound_commits_under_permit(generation);
  // The connection may have changed during the commit, and publishing then would open the gate for
  // the new one.
  if (gate->generation() == generation) {
    gate->publish_offline_sync_live_state(count, durable);
  } else {
    sessions_log()->debug(
        "finish_offline_sync: connection generation changed during the tail commit; leaving the new connection's "
        "state alone");
  }
  // Held until after publishing, so the host's calls there run with the client still alive.
  client.reset();
}

void OfflineSyncGate::publish_offline_sync_live_state(std::int32_t count, std::optional<bool> tail_durable) {
  // Set before the waiters are notified, so one that wakes and reads the flag finds it true.
  completed_->store(true, std::memory_order_release);
  if (tail_durable.value_or(true)) {
    host_.swap_message_semaphore(kLiveMessagePermits);
    if (tail_durable) host_.flush_offline_receipts();
  } else {
    sessions_log()->warn(
        "finish_offline_sync: tail commit not durable; dropping buffered offline receipts so the server redelivers");
    host_.clear_offline_receipt_buffer();
  }
  notifier_.notify_waiters();
  host_.on_live();
  host_.dispatch_offline_sync_completed(count);
}

void OfflineSyncGate::reset_for_new_connection() {
  completed_->store(false, std::memory_order_release);
  claimed_for_.store(0, std::memory_order_release);
}

}  // namespace oriel::prekeys
