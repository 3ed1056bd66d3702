#pragma once

// What the client reads from a refused login beyond the failure stanza itself.

#include <cstdint>

namespace oriel::handlers {

// The ban reason of a temporary ban's "code": 101..106 give 0, 1, 2, 3, 5, 4; any other
// code gives 5.
std::uint8_t temp_ban_reason(std::int32_t code);

// The longest ban, in seconds, whose milliseconds fit in a signed 64-bit number.
inline constexpr std::uint64_t kMaxBanSecs = 9'223'372'036'854'775;

}  // namespace oriel::handlers
