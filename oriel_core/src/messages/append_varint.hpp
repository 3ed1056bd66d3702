#pragma once
// Appends the varint encoding of a number to a byte buffer (the message splices and the
// nested-field redaction write their lengths this way).

#include <cstdint>
#include <vector>

#include "oriel_proto/wire.hpp"

namespace oriel_core::messages {

inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t buf[10];
  out.insert(out.end(), buf, oriel_proto::wire::write_varint(buf, v));
}

}  // namespace oriel_core::messages
