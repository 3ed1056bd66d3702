#pragma once

// The offline delivery gate of one client: session work waits here until the server's
// offline delivery has ended for the current connection (at most 60 s, after which the
// gate ends offline delivery itself and gives the final commit up to another 60 s), and
// the switch to live mode that ends that wait. The client owns one gate, shares it with
// its tasks, and reaches the receive pipeline, receipts, semaphore and event bus through
// its host. Log targets "Client/OfflineSync" and "oriel::client::sessions".

#include <atomic>
#include <cstdint>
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

// What the gate asks of the client it serves: offline progress, the receive pipeline's
// tail commit and drain mode, the message permits, the held-back receipts, the work held
// for live mode and the event bus. The client's pre-key binding implements it over a weak
// client; tests fake it.
class OfflineGateHost {
 public:
  virtual ~OfflineGateHost() = default;

  // Offline delivery progress: (processed, expected total).
  virtual std::pair<std::uint64_t, std::uint64_t> offline_progress() = 0;
  // Ends the progress's active state.
  virtual void deactivate_offline_metrics() = 0;
  // A strong reference that keeps the client alive for the drain tail; null when the
  // client is not built yet or is being dropped.
  virtual std::shared_ptr<void> upgrade_client() = 0;
  // The final commit of the drain for `generation`: whether it is durable.
  virtual boost::asio::awaitable<bool> flush_inbound_commits_under_permit(std::uint64_t generation) = 0;
  virtual void force_live_dropping_entries() = 0;
  virtual void swap_message_semaphore(std::uint32_t permits) = 0;
  virtual void flush_offline_receipts() = 0;
  virtual void clear_offline_receipt_buffer() = 0;
  // Runs the work held back for live mode (the pending device-list sync); by default none.
  virtual void on_live() {}
  // Dispatches the offline-sync-completed event.
  virtual void dispatch_offline_sync_completed(std::int32_t count) = 0;
};

// What a gate is made of.
struct OfflineGateParts {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  // The client's connection generation and expected-disconnect flag.
  std::shared_ptr<std::atomic<std::uint64_t>> connection_generation;
  std::shared_ptr<std::atomic<bool>> expected_disconnect;
  // The offline-sync-completed flag, when the owner keeps it (the client's, which its
  // connection teardown clears); else the gate keeps its own.
  std::shared_ptr<std::atomic<bool>> completed;
  std::shared_ptr<OfflineGateHost> host;
};

class OfflineSyncGate : public std::enable_shared_from_this<OfflineSyncGate> {
 public:
  explicit OfflineSyncGate(OfflineGateParts parts) : parts_(std::move(parts)) {}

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
  std::uint64_t generation() const { return parts_.connection_generation->load(std::memory_order_acquire); }
  static boost::asio::awaitable<void> finish_offline_sync(std::shared_ptr<OfflineSyncGate> gate,
                                                          std::shared_ptr<void> client, std::uint64_t generation,
                                                          std::int32_t count);

  OfflineGateParts parts_;
  OfflineGateHost& host_ = *parts_.host;
  std::atomic<bool> own_completed_{false};
  std::atomic<bool>* completed_ = parts_.completed ? parts_.completed.get() : &own_completed_;
  // The generation + 1 whose finish was claimed; 0 when none.
  std::atomic<std::uint64_t> claimed_for_{0};
  oriel_core::sync::Notify notifier_;
};

}  // namespace oriel::prekeys
