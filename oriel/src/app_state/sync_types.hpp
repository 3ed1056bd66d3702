#pragma once

// Values the app-state sync port exchanges with its callers (the login sequence, the dirty
// bits): the ticket of the connection a sync runs for, and what a batched sync did. Plain
// values, copyable, usable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oriel_core/error.hpp"
#include "oriel_core/time.hpp"

namespace oriel::app_state {

// The connection a batched sync runs for, and for the critical sync its deadline.
struct BootstrapTicket {
  std::uint64_t generation = 0;
  std::optional<oriel_core::time::Instant> deadline;
};
// The scope a detached sync run is tied to: its connection and, optionally, its deadline.
using SyncScope = BootstrapTicket;

// What a batched sync did, by collection wire name in the order they were settled: the
// collections synced to the end (complete), and those the server refused (fatal), that may
// work on a retry, and that were skipped; and whether any sync request was sent.
struct BatchedSyncOutcome {
  std::vector<std::string> synced;
  std::vector<std::string> fatal;
  std::vector<std::string> retryable;
  std::vector<std::string> skipped;
  bool request_sent = false;
};

}  // namespace oriel::app_state
