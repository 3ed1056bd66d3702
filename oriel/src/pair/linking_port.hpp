#pragma once

// LinkingPort: what the stanza handlers ask of the linking flows: a pairing iq
// ("pair-device" or "pair-success") from the bare user server, answered by the flow, and a
// notification that may belong to linking ("link_code_companion_reg",
// "companion_reg_refresh", "passkey_prologue_request", "crsc_continuation").

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/node.hpp"

namespace oriel::pair {

class LinkingPort {
 public:
  using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

  virtual ~LinkingPort() = default;

  virtual boost::asio::awaitable<void> handle_pairing_iq(SharedNode node) = 0;
  // True when the notification was one of linking's and was handled.
  virtual boost::asio::awaitable<bool> handle_linking_notification(SharedNode node) = 0;
};

// Whether `notification` is of one of linking's types (the four above); only those can be
// handled by handle_linking_notification.
bool is_linking_notification(const oriel_binary::NodeRef& notification);
// The same from the notification's `type` attribute (or null), for a caller that read it.
bool is_linking_notification_type(const oriel_binary::ValueRef* type);


}  // namespace oriel::pair
