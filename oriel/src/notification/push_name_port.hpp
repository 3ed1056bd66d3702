#pragma once

// PushNamePort: what learns the account's push name from the account (the account_sync
// notification, history sync) asks: the name stored, announced on the bus and in a new
// presence.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace oriel::notification {

class PushNamePort {
 public:
  virtual ~PushNamePort() = default;

  // Nothing when the stored name is the same bytes; else the name is stored, the
  // SelfPushNameUpdated event raised, and the presence announced in a detached task.
  virtual boost::asio::awaitable<void> update_push_name_and_notify(std::string new_name) = 0;
};

}  // namespace oriel::notification
