// Helpers of the binary reader shared with other code.
#pragma once

#include <array>

#include "oriel_binary/compact_string.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel_binary::decoder {

// Maximum node nesting: the root is depth 0, so 128 levels decode and 129 fail.
inline constexpr std::size_t kMaxDepth = 128;

// Character pairs of each packed byte, high nibble first. Nibble codes 12..14 have no
// character (their entries are '\xff' and are refused while reading).
extern const std::array<std::array<char, 2>, 256> HEX_PAIRS;
extern const std::array<std::array<char, 2>, 256> NIBBLE_PAIRS;

// The text form of a decoded JID (integrator not shown).
CompactString jid_ref_to_compact(const JidRef& jid);

}  // namespace oriel_binary::decoder
