/*
 * Assembles the connection header in a buffer reserved at its exact size, with the prologue last
 * on both paths.
 */
#include "oriel_noise/edge_routing.hpp"

#include "oriel_noise/framing.hpp"

namespace oriel_noise::edge_routing {

HandshakeHeader build_handshake_header(std::optional<ByteView> routing_info) {
  HandshakeHeader out;
  // A present but empty view still takes this branch and gets a zero length.
  if (routing_info && routing_info->size() < framing::kMaxFrameSize) {
    const std::size_t n = routing_info->size();
    // Eleven is 4 marker bytes, 3 length bytes and 4 prologue bytes.
    out.header.reserve(n + 11);
    out.header.insert(out.header.end(), {0x45, 0x44, 0x00, 0x01});
    out.header.push_back(static_cast<std::uint8_t>(n >> 16));
    out.header.push_back(static_cast<std::uint8_t>(n >> 8));
    out.header.push_back(static_cast<std::uint8_t>(n));
    out.header.insert(out.header.end(), routing_info->begin(), routing_info->end());
    out.routing_used = true;
  } else {
    out.header.reserve(4);
  }
  out.header.insert(out.header.end(), std::begin(kPrologue), std::end(kPrologue));
  return out;
}

}  // namespace oriel_noise::edge_routing
