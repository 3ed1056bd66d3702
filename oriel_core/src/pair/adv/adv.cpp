#include "oriel_core/adv/adv.hpp"

#include <algorithm>

#include "oriel_proto/codec/device.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "verify_parts.hpp"

namespace oriel_core::adv {

namespace {

using oriel_signal::ByteView;

constexpr std::array<std::uint8_t, 2> kAccountPrefix{0x06, 0x00};
constexpr std::array<std::uint8_t, 2> kDevicePrefix{0x06, 0x01};
constexpr std::array<std::uint8_t, 2> kHostedAccountPrefix{0x06, 0x05};
constexpr std::array<std::uint8_t, 2> kHostedDevicePrefix{0x06, 0x06};

bool verify_pair(const std::array<std::uint8_t, 32>& account_key,
                 const std::array<std::uint8_t, 32>& identity,
                 const std::array<std::uint8_t, 2>& account_prefix,
                 const std::array<std::uint8_t, 2>& device_prefix, ByteView details,
                 ByteView account_signature, ByteView device_signature) {
  const std::array<ByteView, 3> account_parts{ByteView(account_prefix), details, identity};
  if (!pair_detail::verify_parts(account_key, account_parts, account_signature)) return false;
  const std::array<ByteView, 4> device_parts{ByteView(device_prefix), details, identity,
                                             account_key};
  return pair_detail::verify_parts(identity, device_parts, device_signature);
}

}  // namespace

std::optional<KeyIndexList> decode_key_index_list(std::span<const std::uint8_t> bytes) {
  auto signed_list = oriel_proto::codec::adv_signed_key_index_list_decode(bytes);
  if (!signed_list || !signed_list->details) return std::nullopt;
  auto list = oriel_proto::codec::adv_key_index_list_decode(*signed_list->details);
  if (!list || !list->raw_id || !list->timestamp) return std::nullopt;
  KeyIndexList out;
  out.raw_id = *list->raw_id;
  out.timestamp = *list->timestamp;
  out.current_index = list->current_index.value_or(0);
  out.valid_indexes = std::move(list->valid_indexes);
  return out;
}

bool is_key_index_valid(std::optional<std::uint32_t> key_index, const KeyIndexList& list) {
  if (!key_index) return false;
  if (std::find(list.valid_indexes.begin(), list.valid_indexes.end(), *key_index) !=
      list.valid_indexes.end()) {
    return true;
  }
  return *key_index > list.current_index;
}

AdvValidation validate_adv_with_identity_key(
    std::span<const std::uint8_t> signed_identity,
    const std::array<std::uint8_t, 32>& identity_public_key,
    const std::optional<std::array<std::uint8_t, 32>>& account_key) {
  auto identity = oriel_proto::codec::adv_signed_device_identity_decode(signed_identity);
  if (!identity || !identity->details || !identity->account_signature ||
      !identity->device_signature) {
    return AdvValidation::Invalid;
  }
  std::array<std::uint8_t, 32> key{};
  const auto& embedded = identity->account_signature_key;
  if (embedded && !embedded->empty()) {
    if (embedded->size() != key.size()) return AdvValidation::Invalid;
    std::copy(embedded->begin(), embedded->end(), key.begin());
    // An identity naming an account key of its own vouches for nothing unless that key is
    // the account's.
    if (account_key && !oriel_signal::crypto::constant_time_eq(key, *account_key)) {
      return AdvValidation::Invalid;
    }
  } else if (account_key) {
    key = *account_key;
  } else {
    return AdvValidation::NoAccountKey;
  }

  const ByteView details = *identity->details;
  const ByteView account_signature = *identity->account_signature;
  const ByteView device_signature = *identity->device_signature;
  if (verify_pair(key, identity_public_key, kAccountPrefix, kDevicePrefix, details,
                  account_signature, device_signature) ||
      verify_pair(key, identity_public_key, kHostedAccountPrefix, kHostedDevicePrefix, details,
                  account_signature, device_signature)) {
    return AdvValidation::Valid;
  }
  return AdvValidation::Invalid;
}

}  // namespace oriel_core::adv
