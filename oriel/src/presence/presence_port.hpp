#pragma once

// PresencePort: what the login sequence asks of the presence subsystem: the account's
// initial "available" and the renewal of its presence subscriptions.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/error.hpp"

namespace oriel::presence {

class PresencePort {
 public:
  using Result = std::expected<void, oriel_core::Error>;

  virtual ~PresencePort() = default;

  // Sends the account's "available" presence.
  virtual boost::asio::awaitable<Result> set_available() = 0;
  // Subscribes again to the presences the account follows.
  virtual boost::asio::awaitable<void> resubscribe_subscriptions() = 0;
};

// The client's provider until presence is built: both calls are logged and succeed.
class NoPresence : public PresencePort {
 public:
  boost::asio::awaitable<Result> set_available() override;
  boost::asio::awaitable<void> resubscribe_subscriptions() override;
};

}  // namespace oriel::presence
