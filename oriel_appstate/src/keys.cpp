/*
 * Derives the five 32-byte app state keys from one key's data by a single HKDF-SHA256 expansion,
 * and wipes them when their holder is destroyed.
 */
#include "oriel_appstate/keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_appstate {

namespace crypto = oriel_signal::crypto;

ExpandedAppStateKeys::~ExpandedAppStateKeys() {
  for (auto* k : {&index_key, &value_encryption_key, &value_mac_key, &snapshot_mac_key, &patch_mac_key})
    crypto::secure_zero(*k);
}

namespace keys {

ExpandedAppStateKeys expand_app_state_keys(std::span<const std::uint8_t> key_data) {
  static constexpr std::string_view kInfo = "DezuzUvu Mutation Keys";
  std::array<std::uint8_t, 160> out{};
  const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  // 160 bytes is far inside HKDF's limit: a failure is a broken build.
  if (!crypto::hkdf_sha256_into(key_data, std::nullopt, info, out)) std::abort();
  ExpandedAppStateKeys k;
  auto at = out.begin();
  // The list order fixes which slice a key gets: index_key takes bytes 0 to 31,
  // value_encryption_key 32 to 63, and patch_mac_key ends at byte 159. Reordering it would yield
  // keys that no longer fit existing data.
  for (auto* key : {&k.index_key, &k.value_encryption_key, &k.value_mac_key, &k.snapshot_mac_key, &k.patch_mac_key}) {
    std::copy_n(at, 32, key->begin());
    at += 32;
  }
  crypto::secure_zero(out);
  return k;
}

}  // namespace keys
}  // namespace oriel_appstate
