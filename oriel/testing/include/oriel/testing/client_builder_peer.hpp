#pragma once

// Test access to the client builder's process-wide durability-probe counter.

#include <cstdint>

#include "oriel/client/client_builder.hpp"

namespace oriel::testing {

class ClientBuilderPeer {
 public:
  // The counter part of the next probe key (process-wide, starts at 0).
  static std::uint64_t next_probe_counter() { return client::ClientBuilder::next_probe_counter(); }
};

}  // namespace oriel::testing
