#pragma once

// PhashCheckPort: what the connection asks of the groups about a server ack that answers a
// send made with a participant hash: the hash checked against the one the send computed.

#include "oriel/request/response_waiter.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::groups {

class PhashCheckPort {
 public:
  virtual ~PhashCheckPort() = default;
  // On a different hash the mismatch task is spawned detached; never waits.
  virtual void check_phash_against_ack(const oriel_binary::NodeRef& ack, request::PhashWaiter waiter) = 0;
};

}  // namespace oriel::groups
