#pragma once

// PresencePort: what the login sequence, the push-name paths and the privacy-token
// notification ask of the presence subsystem: the account's "available", the renewal of
// its presence subscriptions, and one contact's subscription renewed with its new token.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::presence {

class PresencePort {
 public:
  using Result = std::expected<void, oriel_core::Error>;

  virtual ~PresencePort() = default;

  // Sends the account's "available" presence.
  virtual boost::asio::awaitable<Result> set_available() = 0;
  // Subscribes again to the presences the account follows, for the current connection.
  virtual boost::asio::awaitable<void> resubscribe_subscriptions() = 0;
  // The same for the connection of `generation`: the pass stops once another has begun.
  virtual boost::asio::awaitable<void> resubscribe_presence_subscriptions(std::uint64_t generation) {
    (void)generation;
    co_await resubscribe_subscriptions();
  }
  // Sends `jid` its subscription again when the account follows it; succeeds at once
  // otherwise.
  virtual boost::asio::awaitable<Result> re_subscribe_when_active(oriel_binary::Jid jid) {
    (void)jid;
    co_return Result();
  }
};

}  // namespace oriel::presence
