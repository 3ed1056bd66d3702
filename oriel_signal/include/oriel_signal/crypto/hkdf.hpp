#pragma once

// The shared HKDF and the contact-notification hash.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::crypto {

// Error of hkdf_sha256_into: its one kind InvalidHkdfLength,
// "HKDF-SHA256 output length is invalid".
enum class CryptoError : std::uint8_t { InvalidHkdfLength };
std::string_view message(CryptoError e);

// HKDF-SHA256 (RFC 5869) filling all of `out`; an absent salt is 32 zero bytes. An empty
// `out` succeeds; more than 8160 bytes fails and writes nothing.
std::expected<void, CryptoError> hkdf_sha256_into(ByteView input_key_material,
                                                  std::optional<ByteView> salt, ByteView info,
                                                  MutableByteView out);

// The first three bytes of MD5 over the phone text and a fixed 12-byte suffix, read
// little-endian: below 2^24.
std::uint32_t contact_notification_hash(std::string_view phone);

// Strict unpadded standard base64 of exactly three bytes, read as above; none otherwise.
std::optional<std::uint32_t> parse_contact_notification_hash(std::string_view text);

}  // namespace oriel_signal::crypto
