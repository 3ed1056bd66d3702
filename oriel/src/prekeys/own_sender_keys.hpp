#pragma once

// The account's own sender-key state per group: forgetting which devices hold the current
// key, and dropping the key itself so the next group send makes and hands out a new one.
// The caches the steps touch are reached through the context's hooks.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/error.hpp"

namespace oriel::prekeys {

struct OwnSenderKeyContext {
  std::shared_ptr<store::PersistenceManager> persistence;
  // Drops the group's entry of the sender-key device cache (under its write lock).
  std::function<boost::asio::awaitable<void>(std::string group)> invalidate_device_cache;
  // Deletes a sender-key record by name in the Signal store cache; cannot fail.
  std::function<boost::asio::awaitable<void>(std::string sender_key_name)> delete_sender_key;
};

// Clears the group's tracking rows; when the clear fails, marks every existing row cold
// instead (logged). Then drops the cached entry. The two fallback failures are returned
// and leave the cache entry in place.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> reset_sender_key_device_tracking(
    std::shared_ptr<const OwnSenderKeyContext> ctx, std::string group);

// Deletes the own sender key of `group` under the LID and then the phone-number address
// (those that are set), then resets the tracking. Never fails; failures are logged. The
// caller holds the group's distribution lock.
boost::asio::awaitable<void> rotate_own_sender_key_state(std::shared_ptr<const OwnSenderKeyContext> ctx,
                                                         std::string group);

}  // namespace oriel::prekeys
