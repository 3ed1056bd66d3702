#pragma once

// The users whose device list is fetched when offline delivery ends: a set of JIDs
// (compared whole, device included) behind an async mutex, one per client. A user enters
// with its first unknown-device sync and leaves only when the set is drained at the end of
// offline delivery (take_all) or cleared with the per-connection state (clear), so it is
// scheduled at most once per connection. The set holds at most kCapacity users; beyond that
// add refuses, so senders that keep showing new users cannot grow it without bound.
//
// Any task may call the members; each waits only for the mutex. The set must outlive the
// awaitables it returns (the client holds it by shared handle).

#include <cstddef>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::pending_device_sync {

class PendingDeviceSync {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Inserts a copy unless an equal JID is present or the set is full; true when inserted.
  boost::asio::awaitable<bool> add(oriel_binary::Jid jid);
  // Removes and returns every entry (no defined order).
  boost::asio::awaitable<std::vector<oriel_binary::Jid>> take_all();
  // Removes every entry.
  boost::asio::awaitable<void> clear();
  boost::asio::awaitable<std::size_t> size();

 private:
  oriel_core::sync::Mutex m_;
  std::unordered_set<oriel_binary::Jid> jids_;
};

}  // namespace oriel::pending_device_sync
