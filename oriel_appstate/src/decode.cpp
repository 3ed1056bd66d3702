/*
 * Turns an encrypted sync record into a readable mutation plus the two MACs kept for it, and
 * gathers the key ids that a batch of patches refers to. Decoding runs in a fixed order: split the
 * value blob, check the content MAC over the still encrypted bytes, decrypt, decode the protobuf,
 * then check the index MAC against the decrypted index. Expanded keys come from the caller, so
 * they have to be looked up beforehand.
 */
#include "oriel_appstate/decode.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "oriel_appstate/hash.hpp"
#include "oriel_proto/codec/appstate.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_appstate::decode {

namespace crypto = oriel_signal::crypto;
using Kind = AppStateError::Kind;

namespace {

// The index as a JSON array of strings; anything else is an empty index.
std::vector<std::string> parse_index(const std::optional<Bytes>& bytes) {
  std::vector<std::string> out;
  if (!bytes) return out;
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_array()) return out;
  for (const auto& e : json) {
    // One element that is not a string discards those already collected, so a caller sees the
    // whole index or an empty one.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::unexpected<AppStateError> fail(Kind k) { return std::unexpected(AppStateError(k)); }

}  // namespace

std::expected<std::pair<Mutation, AppStateMutationMAC>, AppStateError> decode_record(
    oriel_proto::SyncdMutation::Operation operation, const oriel_proto::SyncdRecord& record,
    const ExpandedAppStateKeys& keys, std::span<const std::uint8_t> key_id, bool validate_macs) {
  if (!record.value || !record.value->blob) return fail(Kind::MissingValueBlob);
  const ByteView blob = *record.value->blob;
  // The blob is a 16-byte IV, the ciphertext and a 32-byte MAC; an 80-byte blob holds 32 bytes of
  // ciphertext at offsets 16 to 47. This check also keeps the size subtraction below from
  // wrapping.
  if (blob.size() < 48) return fail(Kind::ValueBlobTooShort);
  const ByteView iv = blob.first(16);
  const ByteView value_mac = blob.last(32);
  const ByteView ciphertext = blob.subspan(16, blob.size() - 48);
  if (validate_macs) {
    const Mac32 computed = hash::generate_content_mac(operation, blob.first(blob.size() - 32), key_id,
                                                      keys.value_mac_key);
    if (!crypto::constant_time_eq(computed, value_mac)) return fail(Kind::MismatchingContentMAC);
  }
  Bytes plaintext;
  if (!crypto::aes_cbc::aes_256_cbc_decrypt_into(ciphertext, keys.value_encryption_key, iv, plaintext)) {
    return fail(Kind::DecryptionFailed);
  }
  auto data = oriel_proto::codec::sync_action_data_decode(plaintext);
  // Wiped before the result is looked at, so a failed decode leaves no plaintext in this buffer
  // either.
  crypto::secure_zero(plaintext);
  if (!data) return fail(Kind::DecodeFailed);
  const bool has_index_mac = record.index && record.index->index_mac;
  if (validate_macs) {
    if (!has_index_mac) return fail(Kind::MissingIndexMAC);
    const Bytes none;
    auto ok = hash::validate_index_mac(data->index ? ByteView(*data->index) : ByteView(none),
                                       *record.index->index_mac, keys);
    if (!ok) return std::unexpected(ok.error());
  }
  Mutation m;
  m.operation = operation;
  m.index = parse_index(data->index);
  // With validation off the index MAC is still required, because it is copied into the returned
  // MAC pair.
  if (!has_index_mac) return fail(Kind::MissingIndexMAC);
  if (data->value) m.action_value = std::move(*data->value);
  AppStateMutationMAC macs{*record.index->index_mac, Bytes(value_mac.begin(), value_mac.end())};
  return std::pair(std::move(m), std::move(macs));
}

std::vector<Bytes> collect_key_id_refs_from_patch_list(const std::optional<oriel_proto::SyncdSnapshot>& snapshot,
                                                       std::span<const oriel_proto::SyncdPatch> patches) {
  std::vector<Bytes> out;
  std::set<Bytes> seen;
  // Keeps first-seen order: snapshot key A, records A and B, then a patch with key B and a record
  // with C give A, B, C. Absent ids are skipped.
  auto add = [&](const std::optional<oriel_proto::KeyId>& k) {
    if (k && k->id && seen.insert(*k->id).second) out.push_back(*k->id);
  };
  if (snapshot) {
    add(snapshot->key_id);
    for (const auto& r : snapshot->records) add(r.key_id);
  }
  for (const auto& p : patches) {
    add(p.key_id);
    for (const auto& m : p.mutations) {
      if (m.record) add(m.record->key_id);
    }
  }
  return out;
}

}  // namespace oriel_appstate::decode
