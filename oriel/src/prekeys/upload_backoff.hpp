#pragma once

// The waits between failed pre-key upload attempts: 1, 2, 3, 5, 8, ... seconds, each at
// most 610 s. The pair stops growing once it reaches the cap, so no number of attempts
// overflows it. A plain value owned by one retry loop.

#include <cstdint>

namespace oriel::prekeys {

inline constexpr std::uint64_t kUploadRetryCapSecs = 610;

class UploadBackoff {
 public:
  // The wait after the current failure, in seconds.
  std::uint64_t delay_secs() const noexcept { return current_ < kUploadRetryCapSecs ? current_ : kUploadRetryCapSecs; }
  // Moves to the next Fibonacci term (kept once the cap is reached).
  void advance() noexcept {
    if (current_ >= kUploadRetryCapSecs) return;
    const std::uint64_t sum = current_ + next_;
    current_ = next_;
    next_ = sum;
  }

 private:
  std::uint64_t current_ = 1;
  std::uint64_t next_ = 2;
};

}  // namespace oriel::prekeys
