// The five keys that protect a collection, derived together from one app-state sync key.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace oriel_appstate {

// Key material: never logged or printed; each copy wipes itself when destroyed.
struct ExpandedAppStateKeys {
  std::array<std::uint8_t, 32> index_key{};             // HMAC-SHA256 of index MACs
  std::array<std::uint8_t, 32> value_encryption_key{};  // AES-256-CBC of record values
  std::array<std::uint8_t, 32> value_mac_key{};         // HMAC-SHA512 of value MACs
  std::array<std::uint8_t, 32> snapshot_mac_key{};      // HMAC-SHA256 of snapshot MACs
  std::array<std::uint8_t, 32> patch_mac_key{};         // HMAC-SHA256 of patch MACs

  ExpandedAppStateKeys() = default;
  ExpandedAppStateKeys(const ExpandedAppStateKeys&) = default;
  ExpandedAppStateKeys& operator=(const ExpandedAppStateKeys&) = default;
  ~ExpandedAppStateKeys();
};

namespace keys {

// HKDF-SHA256 without salt of the whole key data (any length) with the info "DezuzUvu
// Mutation Keys", 160 bytes cut into the five keys in field order.
ExpandedAppStateKeys expand_app_state_keys(std::span<const std::uint8_t> key_data);

}  // namespace keys
}  // namespace oriel_appstate
