#pragma once

// XEd25519 check of a signature over message parts without joining them.

#include <span>

#include "oriel_signal/core/curve.hpp"

namespace oriel_core::pair_detail {

inline bool verify_parts(const oriel_signal::crypto::Key32& public_key,
                         std::span<const oriel_signal::ByteView> parts,
                         oriel_signal::ByteView signature) {
  if (signature.size() != 64) return false;
  const auto edwards =
      oriel_signal::curve25519::montgomery_to_edwards(public_key, signature[63] >> 7);
  return edwards && oriel_signal::curve25519::verify_signature_prepared(*edwards, parts, signature);
}

}  // namespace oriel_core::pair_detail
