// The messages whose undecryptable event was raised: a (chat as received, message id) is
// let through once per time to live (300 s by default), so redeliveries and concurrent
// failures of one message raise one event. Built on the cache's per-key initialisation.
//
// Threads: any task and thread. Lifetimes: the set must outlive the awaitables it
// returns. Cancellation: a call cancelled while waiting marks nothing.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/event.hpp"
#include "oriel/portable_cache/portable_cache.hpp"

namespace oriel::retry {

class UndecryptableDispatchSet {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 1000;
  static constexpr oriel_core::Duration kDefaultTimeToLive = oriel_core::Duration::from_secs(300);

  explicit UndecryptableDispatchSet(std::uint64_t capacity = kDefaultCapacity,
                                    oriel_core::Duration ttl = kDefaultTimeToLive);

  // True for the first call of a key within its time to live (the caller raises the
  // event); false for every later one.
  boost::asio::awaitable<bool> first_dispatch(events::ChatMessageId key);

 private:
  portable_cache::PortableCache<events::ChatMessageId, bool> cache_;
};

}  // namespace oriel::retry
