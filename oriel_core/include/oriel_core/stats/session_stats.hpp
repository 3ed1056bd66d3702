#pragma once

// The connection-activity timestamps of one client: when data last came in from the server
// and when the client first sent a frame that nothing has answered since. The connection
// loop and the encrypted socket's sender task write them; the keepalive reads them.

#include <atomic>
#include <cstdint>

namespace oriel_core::stats {

// Shared (std::shared_ptr) for the client's whole life; every member may be used from any
// thread at once. The two fields are independent atomics with no ordering between them.
class SessionStats {
 public:
  // Unix milliseconds of the last inbound activity; 0 after a reset.
  std::atomic<std::uint64_t> last_inbound_ms{0};
  // Unix milliseconds of the first frame sent since the last inbound activity; 0 if none.
  std::atomic<std::uint64_t> unanswered_send_ms{0};

  // The wall clock in Unix milliseconds (the process-wide time provider); 0 before 1970.
  static std::uint64_t now_ms();

  // Clears both timestamps (connection clean-up, disconnect).
  void reset_connection_activity();

  // Inbound activity: last_inbound_ms = now, then unanswered_send_ms = 0.
  void record_inbound();

  // One frame accepted by the transport: records it as the first unanswered send unless a
  // send after the last inbound activity is already recorded. Reads the clock only then;
  // when several updates meet, the earliest unanswered send is kept.
  void record_send();
};

}  // namespace oriel_core::stats
