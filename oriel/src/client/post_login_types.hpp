#pragma once

// Values the post-login sequence exchanges with the subsystems it calls through the
// client's ports: the app-state sync's ticket and outcome, and a failed pair-code request.
// Plain values, copyable, usable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oriel_core/error.hpp"
#include "oriel_core/pair_code/pair_code_utils.hpp"
#include "oriel_core/time.hpp"

namespace oriel::client {

// The app-state collections of the login: the critical pair, then the other three.
inline constexpr const char* kCriticalCollections[] = {"critical_block", "critical_unblock_low"};
inline constexpr const char* kNonCriticalCollections[] = {"regular_low", "regular_high", "regular"};

// The connection a batched sync runs for, and for the critical sync its deadline.
struct BootstrapTicket {
  std::uint64_t generation = 0;
  std::optional<oriel_core::time::Instant> deadline;
};

// What a batched sync did: the collections synced, and those the server refused (fatal),
// that may work on a retry, and that were skipped.
struct BatchedSyncOutcome {
  std::vector<std::string> synced;
  std::vector<std::string> fatal;
  std::vector<std::string> retryable;
  std::vector<std::string> skipped;
};


}  // namespace oriel::client
