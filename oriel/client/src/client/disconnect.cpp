// The disconnect the caller asks for and the forced reconnect: received messages committed
// first, acknowledgements in flight given time to leave, the device record saved (on a
// disconnect), then the transport closed. Every step is bounded and none stops the next.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/connection_core.hpp"
#include "message/receive_state_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

// Commits the inbound drain within `bound`; after a successful commit sends the offline
// receipts; then closes the flush scope and waits up to `bound` for its tasks. `owner`
// (the client, or null once it is gone) is held throughout.
asio::awaitable<void> settle_before_close(std::shared_ptr<const void> owner, const ClientPorts& ports,
                                          oriel_core::runtime::Runtime& rt, FlushScope& scope,
                                          oriel_core::Duration bound) {
  auto flush = message::flush_inbound_commits(std::move(owner), ports.slot<message::ReceiveStatePort>());
  auto flushed = co_await oriel_core::runtime::timeout(rt, bound, std::move(flush));
  if (!flushed) {
    oriel_core::log::logger("oriel::message::commit_batch")
        ->warn("Timed out committing the inbound drain batch during teardown; leaving entries for redelivery");
  } else if (*flushed) {
    // Receipts go out after any successful commit, empty or not.
    co_await ports.slot<receipt::OfflineReceiptPort>()->flush();
  }
  scope.close();
  if (!co_await scope.wait_idle(rt, bound)) {
    oriel_core::log::logger("oriel::flush_scope")->warn("FlushScope timed out with {} pending task(s)", scope.live());
  }
}

}  // namespace

asio::awaitable<void> ConnectionCore::disconnect() {
  auto self = shared_from_this();
  auto log = oriel_core::log::logger("oriel::client::lifecycle");
  log->info("Disconnecting client intentionally.");
  state_.expected_disconnect.store(true);
  state_.is_running.store(false);
  shutdown_.notify();
  state_.connection_state_event.notify_waiters();

  co_await settle_before_close(keep_alive(), ports_, *runtime_, *flush_scope_, oriel_core::Duration::from_secs(5));
  end_connection(false);

  auto saved = co_await persistence_->save_to_disk();
  if (!saved) log->error("Failed to flush device state during disconnect: {}", saved.error().message());

  if (auto transport = fields_.transport()) co_await transport->disconnect();

  co_await cleanup_connection_state();
  co_await ports_.slot<message::ReceiveStatePort>()->flush_message_secrets();
}

asio::awaitable<void> ConnectionCore::reconnect_immediately() {
  auto self = shared_from_this();
  oriel_core::log::logger("oriel::client::lifecycle")->info("Reconnecting immediately (expected disconnect).");
  state_.expected_disconnect.store(true);
  co_await settle_before_close(keep_alive(), ports_, *runtime_, *flush_scope_, oriel_core::Duration::from_secs(2));
  end_connection(false);
  if (auto transport = fields_.transport()) co_await transport->disconnect();
}

}  // namespace oriel::client
