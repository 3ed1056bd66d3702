#pragma once

// The clean IQ that clears dirty bits: a "set" in "urn:xmpp:dezuzuvu:dirty" to the user
// server with one `clean` child per bit, in order. Its answer carries nothing the client
// reads.

#include <expected>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/iq/dirty.hpp"

namespace oriel::handlers {

struct CleanDirtyBitsSpec {
  using Response = void;
  std::vector<oriel_core::iq::DirtyBit> bits;

  static CleanDirtyBitsSpec single(oriel_core::iq::DirtyBit bit) { return CleanDirtyBitsSpec{{std::move(bit)}}; }
  request::InfoQuery build_iq() const;
  std::expected<void, oriel_core::Error> parse_response(const oriel_binary::NodeRef&) const { return {}; }
};

}  // namespace oriel::handlers
