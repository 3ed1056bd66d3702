#pragma once

// The application's inbound durability hook: a consumer that takes committed messages over
// durably before the client acknowledges them to the server.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/event.hpp"
#include "oriel_core/error.hpp"

namespace oriel::message {

// Why a hook did not take messages over; the line is logged, never shown to a peer.
class InboundHookError : public oriel_core::Error {
 public:
  explicit InboundHookError(std::string message) : oriel_core::Error(std::move(message)) {}
};

// Set at most once on a client, when it is built, and kept for the client's lifetime.
//
// `commit` is called from the client's tasks with the committed messages in arrival order.
// Success means the application has stored them durably; only then are they acknowledged.
// On error nothing is acknowledged and the server delivers the messages again, so a hook
// must accept a message it has already stored (matched by chat, sender and id). Calls are
// not serialised: live commits of different chats may overlap.
class InboundDurabilityHook {
 public:
  virtual ~InboundDurabilityHook() = default;
  // The default stores nothing and so fails; a hook overrides it.
  virtual boost::asio::awaitable<std::expected<void, InboundHookError>> commit(
      std::vector<events::InboundMessage> messages);
};

}  // namespace oriel::message

namespace oriel::client {
using message::InboundDurabilityHook;
using message::InboundHookError;
}  // namespace oriel::client
