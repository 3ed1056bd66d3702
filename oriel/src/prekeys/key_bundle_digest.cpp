/*
 * Hashes the parts of a key bundle into one digest, and finds a public key in a serialized
 * protobuf record without copying it. The record walk reads tags and lengths with decode_varint
 * and checks each step against the bytes that remain.
 */
#include "prekeys/key_bundle_digest.hpp"

#include "oriel_signal/crypto/hash.hpp"

namespace oriel::prekeys {

std::vector<std::uint8_t> compute_key_bundle_digest(std::span<const std::uint8_t> identity,
                                                    std::span<const std::uint8_t> signed_pre_key,
                                                    std::span<const std::uint8_t> signature,
                                                    std::span<const std::span<const std::uint8_t>> one_time_keys) {
  auto hash = oriel_signal::crypto::CryptographicHash::create("SHA1");
  // SHA-1 is a fixed, known name: creating it cannot fail.
  hash->update(identity);
  hash->update(signed_pre_key);
  hash->update(signature);
  for (const auto& key : one_time_keys) hash->update(key);
  return hash->finalize();
}

std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const std::uint8_t b = bytes[i];
    // Nine bytes carry 63 bits, so the tenth may add only bit 63. A tenth byte with its
    // continuation bit set is at least 128 and is refused here too.
    if (i == 9 && b > 1) return std::nullopt;
    // Low groups come first: AC 02 gives 0x2C + (2 << 7) = 300, with 2 bytes used.
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> extract_prekey_public_key(std::span<const std::uint8_t> record) noexcept {
  std::optional<std::span<const std::uint8_t>> found;
  std::size_t pos = 0;
  while (pos < record.size()) {
    auto tag = decode_varint(record.subspan(pos));
    if (!tag) return std::nullopt;
    pos += tag->second;
    // The low three bits of a tag are the wire type, the rest the field number: 0x12 is field 2,
    // type 2.
    const std::uint64_t field = tag->first >> 3;
    const std::size_t left = record.size() - pos;
    switch (tag->first & 7) {
      case 0: {
        auto v = decode_varint(record.subspan(pos));
        if (!v) return std::nullopt;
        pos += v->second;
        break;
      }
      case 1:
        if (left < 8) return std::nullopt;
        pos += 8;
        break;
      case 2: {
        auto len = decode_varint(record.subspan(pos));
        if (!len) return std::nullopt;
        pos += len->second;
        // Compares with the bytes left instead of adding to `pos`, where a huge length could wrap
        // around. It also makes the narrowing below lossless.
        if (len->first > record.size() - pos) return std::nullopt;
        const auto n = static_cast<std::size_t>(len->first);
        // The walk goes on after a match, so a later field 2 wins and a malformed tail still
        // yields nothing.
        if (field == 2) found = record.subspan(pos, n);
        pos += n;
        break;
      }
      case 5:
        if (left < 4) return std::nullopt;
        pos += 4;
        break;
      default:
        return std::nullopt;
    }
  }
  return found;
}

}  // namespace oriel::prekeys
