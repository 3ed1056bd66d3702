#pragma once

// Checks on the ADV records the service sends about a user's devices: the key-index list
// that says which companions the account still lists, and the signed identity of a peer
// device. Pure functions; any thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oriel_core::adv {

// A decoded key-index list. Its account signature is not verified here.
struct KeyIndexList {
  std::uint32_t raw_id = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t current_index = 0;  // 0 when the list carries none
  std::vector<std::uint32_t> valid_indexes;

  friend bool operator==(const KeyIndexList&, const KeyIndexList&) = default;
};

// The list inside an encoded ADVSignedKeyIndexList; none when either record does not
// decode or `details`, `raw_id` or `timestamp` is absent.
std::optional<KeyIndexList> decode_key_index_list(std::span<const std::uint8_t> bytes);

// False for an absent index; true when listed or above `current_index` (a device linked
// after the list was issued).
bool is_key_index_valid(std::optional<std::uint32_t> key_index, const KeyIndexList& list);

// Keeps, in order, the primary device (device id 0) and every companion whose key index
// passes is_key_index_valid. `D` has members `device_id` and `key_index`
// (std::optional<std::uint32_t>), as the store's device entries do.
template <class D>
void retain_devices_by_key_index(std::vector<D>& devices, const KeyIndexList& list) {
  std::erase_if(devices, [&](const D& d) {
    return d.device_id != 0 && !is_key_index_valid(d.key_index, list);
  });
}

enum class AdvValidation : std::uint8_t {
  Valid,
  Invalid,       // undecodable, incomplete, or a signature check failed
  NoAccountKey,  // neither the identity nor the caller gives an account key
};

// Checks an encoded ADVSignedDeviceIdentity of a peer device: the account signature over
// prefix || details || identity key and the device signature over
// prefix || details || identity key || account key, with the normal prefixes (06 00,
// 06 01) or the hosted ones (06 05, 06 06). The account key is the one the identity
// carries, else `account_key`. When both are given they must be equal (compared in
// constant time), else Invalid: an identity cannot vouch for itself with a key of its own.
AdvValidation validate_adv_with_identity_key(
    std::span<const std::uint8_t> signed_identity,
    const std::array<std::uint8_t, 32>& identity_public_key,
    const std::optional<std::array<std::uint8_t, 32>>& account_key);

}  // namespace oriel_core::adv
