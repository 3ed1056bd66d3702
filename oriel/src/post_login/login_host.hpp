#pragma once

// What the post-login sequence needs of the connection it runs on beyond the client's
// context: the connection's flags and its steps (LoginHost), and the end of offline
// delivery (OfflineDeliveryWait). Implemented by the client; tests may pass fakes.

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/error.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::post_login {

class LoginHost {
 public:
  virtual ~LoginHost() = default;

  // ---- The connection's flags ----
  virtual bool socket_ready() const = 0;
  virtual bool expected_disconnect() const = 0;
  virtual bool is_running() const = 0;
  // Whether the Connected event of the current connection was published.
  virtual bool connected() const = 0;
  // Fired when the current connection ends.
  virtual oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const = 0;

  // ---- The connection's steps ----
  // Stores connected and raises the Connected event.
  virtual void publish_connected() = 0;
  // Ends the current connection so that the connection loop reconnects at once.
  virtual boost::asio::awaitable<void> reconnect_immediately() = 0;
  // Logs a failed background step, quietly while the client stops.
  virtual void log_sync_error(std::string_view what, const oriel_core::Error& error) const = 0;
};

// The end of offline delivery as the login's offline wait sees it.
class OfflineDeliveryWait {
 public:
  virtual ~OfflineDeliveryWait() = default;

  // Whether offline delivery of the current connection has ended.
  virtual bool ended() const = 0;
  // A listener woken after each completion of offline delivery.
  virtual oriel_core::sync::Notify::Listener listen() = 0;
  // The offline items processed and expected so far.
  virtual std::pair<std::uint64_t, std::uint64_t> progress() const = 0;
  // Ends offline delivery after `count` items (the login's timeout).
  virtual boost::asio::awaitable<void> finish(std::int32_t count) = 0;
};

}  // namespace oriel::post_login
