#pragma once

// Test access to a Client's connection state that its public calls do not show.

#include "oriel/client/client.hpp"

namespace oriel::testing {

class ClientPeer {
 public:
  // Whether an IQ of the current connection still waits for its answer.
  static bool has_pending_iq_waiters(const client::Client& client);
};

}  // namespace oriel::testing
