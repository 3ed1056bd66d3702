#pragma once

// One thread's scratch buffer of session encryption or decryption: reused between
// messages, trimmed every 100th use and replaced after a large message, so that an
// occasional large ciphertext does not stay allocated.

#include <cstdint>

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::protocol::detail {

struct EncryptionBuffer {
  static constexpr std::size_t kInitialCapacity = 1024;
  static constexpr std::size_t kOversize = 16384;
  static constexpr std::size_t kShrinkAbove = 2048;

  crypto::Bytes bytes;
  std::uint64_t uses = 0;
  EncryptionBuffer() { bytes.reserve(kInitialCapacity); }

  // Counts a use; on every 100th use drops an oversized vector or shrinks an empty large
  // one. The contents are left as they are unless the vector was replaced.
  crypto::Bytes& get_buffer() {
    if (++uses % 100 != 0) return bytes;
    if (bytes.capacity() > kOversize) {
      replace();
    } else if (bytes.empty() && bytes.capacity() > kShrinkAbove) {
      replace();
    }
    return bytes;
  }
  // A fresh vector of the initial capacity in place of the current one.
  void replace() {
    crypto::Bytes fresh;
    fresh.reserve(kInitialCapacity);
    bytes.swap(fresh);
  }
};

}  // namespace oriel_signal::protocol::detail
