// The disconnect the caller asks for: received messages committed first, acknowledgements
// in flight given time to leave, the device record saved, then the transport closed and
// the connection's state cleared. Every step is bounded and none stops the next.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/connection_core.hpp"
#include "message/receive_state_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

std::shared_ptr<oriel_core::net::Transport> ConnectionCore::current_transport() const {
  std::lock_guard lk(slots_m_);
  return transport_;
}

asio::awaitable<void> ConnectionCore::settle_before_close(oriel_core::Duration bound) {
  auto self = shared_from_this();
  auto flush = message::flush_inbound_commits(keep_alive(), ports_.receive_state);
  auto flushed = co_await oriel_core::runtime::timeout(*runtime_, bound, std::move(flush));
  if (!flushed) {
    oriel_core::log::logger("oriel::message::commit_batch")
        ->warn("Timed out committing the inbound drain batch during teardown; leaving entries for redelivery");
  } else if (*flushed) {
    // Receipts go out after any successful commit, empty or not.
    co_await ports_.offline_receipts->flush();
  }
  flush_scope_->close();
  if (!co_await flush_scope_->wait_idle(*runtime_, bound)) {
    oriel_core::log::logger("oriel::flush_scope")
        ->warn("FlushScope timed out with {} pending task(s)", flush_scope_->live());
  }
}

asio::awaitable<void> ConnectionCore::disconnect() {
  auto self = shared_from_this();
  auto log = oriel_core::log::logger("oriel::client::lifecycle");
  log->info("Disconnecting client intentionally.");
  expected_disconnect.store(true);
  is_running.store(false);
  shutdown_.notify();
  connection_state_event.notify_waiters();

  co_await settle_before_close(oriel_core::Duration::from_secs(5));
  notify_connection_shutdown();

  auto saved = co_await persistence_->save_to_disk();
  if (!saved) log->error("Failed to flush device state during disconnect: {}", saved.error().message());

  if (auto transport = current_transport()) co_await transport->disconnect();

  co_await cleanup_connection_state();
  co_await ports_.receive_state->flush_message_secrets();
}

}  // namespace oriel::client
