#pragma once

// The key nodes shared by the "encrypt" stanzas: 3-byte key ids, the signed pre-key
// ("skey") and one-time pre-key ("key") nodes, and the lenient pre-key reference reader of
// fetched bundles. Pure functions and plain values; usable from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "oriel/prekeys/prekey_error.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::prekeys {

// One-time and signed pre-key ids are 24-bit: 1 to kMaxPreKeyId; 0 is never a key id.
inline constexpr std::uint32_t kMaxPreKeyId = 0xFFFFFF;

using PublicKeyBytes = std::array<std::uint8_t, 32>;

// The low 24 bits of `id`, big-endian (bits above the 24th are dropped).
std::array<std::uint8_t, 3> encode_key_id(std::uint32_t id) noexcept;
// b0 * 65536 + b1 * 256 + b2.
std::uint32_t decode_key_id(std::span<const std::uint8_t, 3> bytes) noexcept;

// The "skey" node: children "id" (3 bytes), "value", "signature", in that order.
struct SignedPreKeyNode {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;
  std::uint32_t id = 0;

  // No length checks.
  oriel_binary::Node into_node() const;
  // Checks the tag, a 3-byte id, a 32-byte value and a 64-byte signature, in that order.
  static std::expected<SignedPreKeyNode, PreKeyError> try_from_node_ref(const oriel_binary::NodeRef& node);
};

// The "key" node: children "id" (3 bytes) and "value".
struct OneTimePreKeyNode {
  std::vector<std::uint8_t> public_key;
  std::uint32_t id = 0;

  oriel_binary::Node into_node() const;
  // Checks the tag, a 3-byte id and a 32-byte value, in that order.
  static std::expected<OneTimePreKeyNode, PreKeyError> try_from_node_ref(const oriel_binary::NodeRef& node);
};

// A key of a fetched bundle: its id and 32-byte public key.
struct PreKeyRef {
  std::uint32_t id = 0;
  PublicKeyBytes public_key{};
  friend bool operator==(const PreKeyRef&, const PreKeyRef&) = default;
};

// The number of a byte content: its first up to four bytes, big-endian, right-aligned.
std::uint32_t content_number(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace oriel::prekeys
