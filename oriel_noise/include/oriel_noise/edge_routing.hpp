#pragma once

// The connection header: an optional edge-routing pre-intro, then the 4-byte prologue.

#include <optional>

#include "oriel_noise/bytes.hpp"

namespace oriel_noise::edge_routing {

// The protocol prologue that ends every connection header and starts every handshake hash.
inline constexpr std::uint8_t kPrologue[4] = {0x57, 0x41, 0x06, 0x03};

struct HandshakeHeader {
  Bytes header;
  bool routing_used = false;
};

// 'E' 'D' 0 1, the 3-byte big-endian length and the routing bytes, then the prologue; just
// the prologue when there is no routing info or it is too long to frame (2^24 bytes or
// more). Never fails.
HandshakeHeader build_handshake_header(std::optional<ByteView> routing_info);

}  // namespace oriel_noise::edge_routing
