#pragma once

// The local digest of this device's key bundle, and the reading of a one-time pre-key's
// public key straight from its stored record. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace oriel::prekeys {

// SHA-1 over identity, signed pre-key, signature and each one-time key, in that order,
// with no separators; 20 bytes.
std::vector<std::uint8_t> compute_key_bundle_digest(std::span<const std::uint8_t> identity,
                                                    std::span<const std::uint8_t> signed_pre_key,
                                                    std::span<const std::uint8_t> signature,
                                                    std::span<const std::span<const std::uint8_t>> one_time_keys);

// A base-128 varint from the start of `bytes`: (value, bytes used, 1 to 10). Nothing for
// empty or cut input, or a tenth byte above 1.
std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> bytes) noexcept;

// The last length-delimited field 2 of the protobuf record `record` (the public key of a
// stored one-time pre-key), as a range of `record`. Nothing when there is none, or when
// the walk meets a group or unknown wire type, an unreadable varint or a field that runs
// past the end.
std::optional<std::span<const std::uint8_t>> extract_prekey_public_key(std::span<const std::uint8_t> record) noexcept;

}  // namespace oriel::prekeys
