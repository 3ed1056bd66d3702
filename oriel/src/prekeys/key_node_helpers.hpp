#pragma once

// Small pieces shared by the pre-key node builders and parsers.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "oriel/prekeys/prekey_error.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::prekeys {

inline std::unexpected<PreKeyError> fail(std::string text) { return std::unexpected(PreKeyError(std::move(text))); }

inline oriel_binary::Node bytes_node(std::string_view tag, std::span<const std::uint8_t> bytes) {
  return oriel_binary::NodeBuilder(tag).bytes(bytes).build();
}

}  // namespace oriel::prekeys
