#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oriel_signal::crypto {

// Byte containers shared by every crypto interface of the package.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Fixed-size arguments: a caller cannot pass a key, IV or nonce of another size.
using Key32 = std::array<std::uint8_t, 32>;
using Iv16 = std::array<std::uint8_t, 16>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Tag16 = std::array<std::uint8_t, 16>;
using Mac32 = std::array<std::uint8_t, 32>;

}  // namespace oriel_signal::crypto
