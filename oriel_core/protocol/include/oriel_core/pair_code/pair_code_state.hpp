#pragma once

// The client's single pair-code flow state as plain data, its two pure queries, the
// stage-one claim numbers and the server's rejection kinds. The client keeps the state
// behind its own async mutex; nothing here locks.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oriel_signal/core/curve.hpp"

namespace oriel_core::pair_code {

inline constexpr std::int64_t kPairCodeWindowSecs = 180;

// Identifies one stage-one attempt; unique within the process, the first is 0.
struct PairCodeClaim {
  std::uint64_t value = 0;
  // One atomic fetch-and-add on the process-wide counter.
  static PairCodeClaim next();
  friend bool operator==(PairCodeClaim, PairCodeClaim) = default;
};

struct PairCodeIdle {};
struct PairCodeClaimed {
  std::int64_t started_at = 0;  // Unix seconds
  PairCodeClaim claim;
};
// The code is out. Holds the code and the ephemeral private key: never log it.
struct PairCodeWaiting {
  std::vector<std::uint8_t> pairing_ref;
  std::string phone_digits;
  std::string code;
  oriel_signal::KeyPair ephemeral;
  std::int64_t started_at = 0;  // Unix seconds, of stage one's start
  std::uint32_t attempts = 0;   // accepted primary_hello notifications
};
struct PairCodePaired {};

class PairCodeState {
 public:
  using Variant = std::variant<PairCodeIdle, PairCodeClaimed, PairCodeWaiting, PairCodePaired>;

  PairCodeState() = default;
  // From one of the four states, built in place.
  template <class S>
    requires std::is_constructible_v<Variant, S&&>
  PairCodeState(S&& state) : v_(std::forward<S>(state)) {}

  const Variant& get() const { return v_; }
  Variant& get() { return v_; }

  // Claimed or Waiting within 180 s of started_at (a clock that stepped back counts as
  // within), or Waiting with attempts != 0 at any age.
  bool is_outstanding(std::int64_t now) const;
  // For Claimed or Waiting within the window, the seconds left of it.
  std::optional<std::int64_t> live_flow_remaining(std::int64_t now) const;

 private:
  Variant v_ = PairCodeIdle{};
};

// The server's reason for refusing a pair-code request.
enum class PairRejectionKind : std::uint8_t {
  BadRequest,           // 400 "bad-request"
  Forbidden,            // 403 "forbidden"
  RateOverlimit,        // 429 "rate-overlimit"
  FeatureNotAvailable,  // 452 "feature-not-available"
  InternalServerError,  // 500 "internal-server-error"
  Other,                // any other code
};

struct PairRejection {
  PairRejectionKind kind;
  std::uint16_t code;
  friend bool operator==(const PairRejection&, const PairRejection&) = default;
};

// The rejection an IQ error with this code and text stands for: a listed code with an
// empty text or exactly its own text gives its kind, with another text none; any other
// code gives Other.
std::optional<PairRejection> pair_rejection_from(std::uint16_t code, std::string_view text);

}  // namespace oriel_core::pair_code
