#pragma once

// Keepalive: the pings of the current connection and the store's retention sweeps. Every
// 15 to 30 s (drawn anew each tick) it ages the participant-hash waiters; when nothing was
// received for 15 s it pings, unless IQ answers are pending; a send left unanswered for
// 20 s forces a reconnect. Every twelfth tick spawns the retention sweeps.
//
// Owns:      the retention rules the sweeps apply.
// Needs:     the core, through its public calls only: its socket-ready flag, its
//            connection's shutdown signal, its runtime, stats and persistence manager, its
//            IQ waiters and IQ send, the unified session's server clock, the forced
//            reconnect, and a weak hold on it.
// Tasks:     the loop, one per connection (spawned by the connect step); the sweeps, detached.
// Threads:   the loop's state is its own frame's; the settings are read only.
// Lifetime:  a member of the core, made and destroyed with it.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"

namespace oriel::client {

class ConnectionCore;

class Keepalive {
 public:
  struct Settings {
    // Sent messages older than this are swept (0: kept).
    std::uint64_t sent_message_retention_secs = 0;
    cache_config::MsgSecretPolicy msg_secret_policy{};
  };

  // `core` owns this and outlives it. No I/O, no task.
  Keepalive(ConnectionCore& core, Settings settings);
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

  // The loop of the current connection. It holds the core only during a tick, so a core
  // nobody else holds ends with its connection instead of being kept alive by it. Ends with
  // the connection's shutdown signal, once the socket is not ready, on a fatal ping failure
  // and after a forced reconnect.
  boost::asio::awaitable<void> run();

 private:
  // Spawns the retention sweeps (sent messages, pending inbound entries, message secrets).
  void spawn_retention_cleanup() const;
  enum class PingOutcome : std::uint8_t { Answered, Failed, Fatal };
  // `core` is the core this belongs to, held while the ping runs.
  static boost::asio::awaitable<PingOutcome> ping_once(std::shared_ptr<ConnectionCore> core);

  ConnectionCore& core_;
  const Settings settings_;
};

}  // namespace oriel::client
