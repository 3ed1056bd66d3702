#pragma once

// The unified session: the id the client announces in an `ib` stanza after login, derived
// from the server's clock. The manager keeps the offset between the server's clock and the
// local one, learned from the "t" attribute (Unix seconds) of server stanzas.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "oriel_binary/node.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::stanza {

// One per client (made at assembly, shared by std::shared_ptr). The offset is one atomic
// word: any thread reads and writes it without locking; the last write wins.
class UnifiedSessionManager {
 public:
  UnifiedSessionManager() = default;

  // Milliseconds to add to the local clock to get the server's (0 at creation).
  std::int64_t server_time_offset_ms() const noexcept { return offset_ms_.load(std::memory_order_relaxed); }

  // Learns the offset from `node`'s "t": (t - now_ms / 1000) * 1000. A missing "t", one
  // that is not a signed decimal number, one below 1, or one so large that the offset would
  // not fit, leaves the offset unchanged. Logs "Server time offset: {}ms" (debug).
  void update_server_time_offset(const oriel_binary::NodeRef& node);
  // As above for the answer to a request sent at `sent_at_ms` (Unix ms) that took `rtt_ms`:
  // the server's "t" is taken to be the middle of the round trip,
  // (t - (sent_at_ms + rtt_ms / 2) / 1000) * 1000. Logs "Server time offset: {}ms (RTT: {}ms)".
  void update_server_time_offset_with_rtt(const oriel_binary::NodeRef& node, std::int64_t sent_at_ms,
                                          std::int64_t rtt_ms);

  // The sender's bookkeeping: the last id sent, behind an async mutex, and the send
  // sequence counter. Both outlive any awaitable of the sender as long as the manager does.
  oriel_core::sync::Mutex& last_id_mutex() noexcept { return last_id_mutex_; }
  // Read and written only while last_id_mutex() is held.
  std::optional<std::string>& last_id() noexcept { return last_id_; }
  std::atomic<std::uint64_t>& sequence() noexcept { return sequence_; }

 private:
  std::atomic<std::int64_t> offset_ms_{0};
  oriel_core::sync::Mutex last_id_mutex_;
  std::optional<std::string> last_id_;
  std::atomic<std::uint64_t> sequence_{0};
};

struct UnifiedSession {
  // The id for the server clock now: (now_ms + offset_ms + 3 days) mod 1 week, in signed
  // 64-bit arithmetic (the remainder takes the sign of the dividend; the sum wraps), as
  // decimal text.
  static std::string calculate_id(std::int64_t offset_ms);
};

// The `ib` stanza announcing a unified session id.
struct IbStanza {
  std::string unified_session_id;
  // <ib><unified_session id="..."/></ib>, nothing else.
  oriel_binary::Node into_node() &&;
};

}  // namespace oriel::stanza
