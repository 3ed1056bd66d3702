#pragma once

// ConnectionState: the cells that say where the client's connection stands. The connection
// core holds them as a member; the services read them through ConnectionPort::state(), the
// program and the tests through Client::state(). Every cell is an atomic or a Notify, so any task may read one
// at any time; each says who writes it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "oriel_core/sync/notify.hpp"
#include "oriel_core/time.hpp"

namespace oriel::client {

struct ConnectionState {
  static constexpr std::uint64_t kNoLogin = ~std::uint64_t{0};
  static constexpr std::uint32_t kWantedPreKeyCount = 812;

  // Set by run() while the connection loop runs; cleared by the loop's end and by a stop.
  std::atomic<bool> is_running{false};
  // Set by connect_graph for the attempt, cleared on its every way out.
  std::atomic<bool> is_connecting{false};
  // Set by connect_graph once the slots are filled, cleared by the teardown.
  std::atomic<bool> socket_ready{false};
  // Set by the login ("success"), cleared by the teardown and the server's stream ends.
  std::atomic<bool> logged_in{false};
  // Set by publish_connected, cleared by the teardown.
  std::atomic<bool> connected{false};
  // Set by a stop or an expected reconnect, cleared when the next pass starts.
  std::atomic<bool> expected_disconnect{false};
  // Cleared by the server's stream ends that forbid a reconnect; set before start otherwise.
  std::atomic<bool> auto_reconnect{true};
  // Set by a rate-limited stream end; read and cleared by the connection loop.
  std::atomic<bool> rate_limited_backoff{false};
  // Offline delivery of this connection ended (server's marker or the login's timeout), set
  // by the offline gate's completion, and the gate completed (set by the gate); both
  // cleared by the teardown.
  std::atomic<bool> offline_sync_ended{false};
  std::atomic<bool> offline_sync_completed{false};
  // Written only by the connection loop (and raised by a rate-limited stream end).
  std::atomic<std::uint32_t> reconnect_attempt{0};
  // Handshakes forced to the full pattern; the handshake counts them.
  std::atomic<std::uint32_t> force_xx{0};
  // Advanced by each login ("success") and each teardown, so work of one connection ends
  // quietly once another has begun.
  std::atomic<std::uint64_t> connection_generation{0};
  // The connection generation of the last login, kNoLogin before one; set by the login.
  std::atomic<std::uint64_t> login_generation{kNoLogin};
  std::atomic<std::uint64_t> last_login_ms{0};
  // Reconnect passes since the client was made (the first pass does not count); written
  // only by the connection loop.
  std::atomic<std::uint64_t> reconnects{0};
  // Whether the account's presence is "available" (plain receipts rather than "inactive").
  // Shared between two services through the core: the presence service raises and lowers
  // it, the receipt service reads it for its delivery receipts, and the core lowers it at
  // every teardown (the next login announces presence again).
  std::atomic<bool> presence_available{false};

  // Woken when the socket is ready, when connected is published, and on every change of
  // the connection's state (a shutdown, a teardown).
  oriel_core::sync::Notify socket_ready_event;
  oriel_core::sync::Notify connected_event;
  oriel_core::sync::Notify connection_state_event;
  // Woken after each completion of offline delivery (finish_offline_delivery, the drain's
  // tail commit): the login's offline wait and the key-share answers listen to it.
  oriel_core::sync::Notify offline_sync_event;

  // Set before the client connects, read only afterwards.
  std::uint32_t wanted_pre_key_count = kWantedPreKeyCount;
  bool ignore_history_sync = false;

  // Offline-sync progress of the current connection: written by the intake, reset by the
  // teardown; started_at under m.
  struct OfflineSyncMetrics {
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> expected{0};
    std::atomic<std::uint64_t> processed{0};
    std::mutex m;
    std::optional<oriel_core::time::Instant> started_at;
    void reset();
  };
  OfflineSyncMetrics offline_sync_metrics;
};

}  // namespace oriel::client
