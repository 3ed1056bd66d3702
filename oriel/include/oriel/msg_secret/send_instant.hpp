#pragma once

// The instant of one send, in Unix seconds: taken once by the send and stamped on its
// message id, its business timestamp and the outbound message secret.

#include <cstdint>

namespace oriel::msg_secret {

// Unix seconds of one send, taken once and used for the id and the business timestamp.
struct SendInstant {
  std::int64_t secs = 0;
  // The process-wide wall clock, milliseconds truncated to seconds.
  static SendInstant now();
  // Negative values as 0.
  std::uint64_t unix_secs_u64() const noexcept { return secs < 0 ? 0 : static_cast<std::uint64_t>(secs); }
  friend bool operator==(const SendInstant&, const SendInstant&) = default;
};

}  // namespace oriel::msg_secret
