#pragma once

// Offline resume: after the server announces how many stanzas it held while the client was
// away, the client pulls them in batches of 200, a first request at once and then one
// continuation per grant, paced by the arrival of offline stanzas. A grant is taken by the
// first arrival after it; the continuation sleeps 100 ms, sends, and grants again. Nothing
// is sent for a connection that has ended or once offline delivery has completed.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/node.hpp"

namespace oriel::handlers {

inline constexpr std::uint32_t kOfflineBatchSize = 200;

class ServerStanzaService;

// One per client; every member may be used from any thread (atomics only).
class OfflineBatchCoordinator {
 public:
  // The connection generation resume was armed for.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> armed{false};
  // A continuation may be scheduled (false while one is scheduled or in flight).
  std::atomic<bool> continuation_allowed{false};

  // At each connection start: resume is off until the next preview.
  void disarm() { armed.store(false, std::memory_order_release); }
};

// <ib><offline_batch count="{count}"/></ib>
oriel_binary::Node build_offline_batch_request(std::uint32_t count);
// The tasks below hold `alive` (the context's owner, which keeps `service` alive) until
// they complete.
// Arms resume for the current connection and requests the first batch.
boost::asio::awaitable<void> send_first_batch(ServerStanzaService& service, std::shared_ptr<const void> alive,
                                              std::uint64_t total);
// The continuation task for connection `generation`.
boost::asio::awaitable<void> schedule_continuation(ServerStanzaService& service, std::shared_ptr<const void> alive,
                                                   std::uint64_t generation);

}  // namespace oriel::handlers
