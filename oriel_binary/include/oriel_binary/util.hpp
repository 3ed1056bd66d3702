// Frame payload handling: the flags byte and compressed payloads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "oriel_binary/error.hpp"
#include "oriel_binary/shared_bytes.hpp"

namespace oriel_binary::util {

// Largest inflated payload accepted.
inline constexpr std::size_t kMaxDecompressedSize = 16 * 1024 * 1024;

// The node bytes of a payload: without its flags byte (a shared view, no copy), or
// inflated when bit 0x02 of the flags is set. An empty payload fails with EmptyData.
BinaryResult<SharedBytes> unpack_bytes(std::vector<std::uint8_t>&& payload);
BinaryResult<SharedBytes> unpack_bytes(SharedBytes payload);

// Inflates one whole zlib stream through the calling thread's decompressor, producing at
// most `limit` bytes.
BinaryResult<std::vector<std::uint8_t>> decompress_zlib(std::span<const std::uint8_t> bytes,
                                                        std::size_t limit = kMaxDecompressedSize);

}  // namespace oriel_binary::util
