#pragma once

// The offline delivery gate of one client: session work waits here until the server's
// offline delivery has ended for the current connection (at most 60 s, after which the
// gate ends offline delivery itself and gives the final commit up to another 60 s), and
// the switch to live mode that ends that wait. The client owns one gate, shares it with
// its tasks, and reaches the receive pipeline, receipts, semaphore and event bus through
// the hooks. Log targets "Client/OfflineSync" and "oriel::client::sessions".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::prekeys {

inline constexpr oriel_core::Duration kOfflineSyncTimeout = oriel_core::Duration::from_secs(60);
inline constexpr std::uint32_t kLiveMessagePermits = 64;

struct OfflineSyncHooks {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  // The client's connection generation and expected-disconnect flag.
  std::shared_ptr<std::atomic<std::uint64_t>> connection_generation;
  std::shared_ptr<std::atomic<bool>> expected_disconnect;
  // The offline-sync-completed flag, when the owner keeps it (the client's, which its
  // connection teardown clears); else the gate keeps its own.
  std::shared_ptr<std::atomic<bool>> completed;
  // Offline delivery progress: (processed, expected total); and ending its active state.
  std::function<std::pair<std::uint64_t, std::uint64_t>()> offline_progress;
  std::function<void()> deactivate_offline_metrics;
  // A strong reference that keeps the client alive for the drain tail; null when the
  // client is not built yet or is being dropped.
  std::function<std::shared_ptr<void>()> upgrade_client;
  // The final commit of the drain for `generation`: whether it is durable.
  std::function<boost::asio::awaitable<bool>(std::uint64_t generation)> flush_inbound_commits_under_permit;
  std::function<void()> force_live_dropping_entries;
  std::function<void(std::uint32_t permits)> swap_message_semaphore;
  std::function<void()> flush_offline_receipts;
  std::function<void()> clear_offline_receipt_buffer;
  // Runs the work held back for live mode (the pending device-list sync); optional.
  std::function<void()> on_live;
  // Dispatches the offline-sync-completed event.
  std::function<void(std::int32_t count)> dispatch_offline_sync_completed;
};

class OfflineSyncGate : public std::enable_shared_from_this<OfflineSyncGate> {
 public:
  explicit OfflineSyncGate(OfflineSyncHooks hooks) : hooks_(std::move(hooks)) {}

  // Returns once offline delivery has ended for the current connection, or after the
  // timeouts; never fails. Any number of tasks may wait at once.
  boost::asio::awaitable<void> wait_for_offline_delivery_end() { return wait_for_offline_delivery_end_with_timeout(kOfflineSyncTimeout); }
  boost::asio::awaitable<void> wait_for_offline_delivery_end_with_timeout(oriel_core::Duration timeout);

  // Ends offline delivery once per connection (the end marker's count, or the gate's
  // processed count): spawns the detached drain tail, or switches to live mode at once
  // when the client cannot be kept alive for it. Never suspends.
  void complete_offline_sync(std::int32_t count);

  // Opens the gate: restores the permits and settles the held receipts by the tail
  // commit's durability (none: no tail commit ran), wakes the waiters, sends the event.
  void publish_offline_sync_live_state(std::int32_t count, std::optional<bool> tail_durable);

  // Connection teardown: closed again and unclaimed. Finishing is also claimed per
  // connection generation, so a new connection can finish even when nobody reset the gate.
  void reset_for_new_connection();

  bool offline_sync_completed() const noexcept { return completed_->load(std::memory_order_acquire); }

 private:
  std::uint64_t generation() const { return hooks_.connection_generation->load(std::memory_order_acquire); }
  static boost::asio::awaitable<void> finish_offline_sync(std::shared_ptr<OfflineSyncGate> gate,
                                                          std::shared_ptr<void> client, std::uint64_t generation,
                                                          std::int32_t count);

  OfflineSyncHooks hooks_;
  std::atomic<bool> own_completed_{false};
  std::atomic<bool>* completed_ = hooks_.completed ? hooks_.completed.get() : &own_completed_;
  // The generation + 1 whose finish was claimed; 0 when none.
  std::atomic<std::uint64_t> claimed_for_{0};
  oriel_core::sync::Notify notifier_;
};

}  // namespace oriel::prekeys
