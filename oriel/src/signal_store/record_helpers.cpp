/*
 * Builds pre-key structures from curve key pairs and turns stored structures back into records.
 * Writing goes either through a structure or, for one-time keys, by hand-encoding the same three
 * fields into a buffer, so those two paths must change together. Reading sends both record kinds
 * through stored_key_pair(), which leaves the key checks to PreKeyRecord, and looks at the
 * remaining fields only after the keys have passed.
 */
#include "signal_store/record_helpers.hpp"

#include "oriel_proto/runtime.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel::signal_store::record_helpers {

namespace {

std::vector<std::uint8_t> bytes_of(const oriel_signal::crypto::Key32& k) { return {k.begin(), k.end()}; }

}  // namespace

PreKeyRecordStructure new_pre_key_record(std::uint32_t id, const KeyPair& key_pair) {
  PreKeyRecordStructure s;
  s.id = id;
  s.public_key = bytes_of(key_pair.public_key.public_key_bytes());
  s.private_key = bytes_of(key_pair.private_key.serialize());
  return s;
}

void encode_pre_key_record_to(std::uint32_t id, const KeyPair& key_pair, std::vector<std::uint8_t>& out) {
  namespace wire = oriel_proto::wire;
  // Tag and varint for the id, then tag, length byte and 32 key bytes twice: id 300 takes 2 varint
  // bytes, so 1 + 2 + 68 = 71.
  const std::size_t size = 1 + wire::varint_size(id) + 2 * (2 + 32);
  out.reserve(out.size() + size);
  out.push_back(0x08);  // field 1, varint
  // Ten bytes hold the longest 64-bit varint; a 32-bit id needs at most five.
  std::uint8_t varint[10];
  std::uint8_t* end = wire::write_varint(varint, id);
  // An id of 0 is written too, as 08 00, so the field stays present.
  out.insert(out.end(), &varint[0], end);
  const auto& pub = key_pair.public_key.public_key_bytes();
  out.push_back(0x12);  // field 2, length-delimited
  // Lengths are varints as well, but 32 is below 128 and so is its own single byte.
  out.push_back(32);
  out.insert(out.end(), pub.begin(), pub.end());
  const auto& priv = key_pair.private_key.serialize();
  out.push_back(0x1a);  // field 3, length-delimited
  out.push_back(32);
  out.insert(out.end(), priv.begin(), priv.end());
}

SignedPreKeyRecordStructure new_signed_pre_key_record(std::uint32_t id, const KeyPair& key_pair,
                                                      const oriel_signal::Signature& signature,
                                                      std::chrono::system_clock::time_point when) {
  SignedPreKeyRecordStructure s;
  s.id = id;
  s.public_key = bytes_of(key_pair.public_key.public_key_bytes());
  s.private_key = bytes_of(key_pair.private_key.serialize());
  s.signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  // Whole seconds, fractions dropped (floor); the field is unsigned, so a clock before
  // the epoch stores 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  s.timestamp = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  return s;
}

std::expected<PreKeyRecordStructure, SignalProtocolError> prekey_record_to_structure(const PreKeyRecord& record) {
  auto key_pair = record.key_pair();
  if (!key_pair) return std::unexpected(key_pair.error());
  // A missing id is an error in this direction, while prekey_structure_to_record() reads it as 0.
  if (!record.structure().id) return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
  return new_pre_key_record(*record.structure().id, *key_pair);
}

namespace {

// Public key first (missing, type byte, length), then the private key (missing, length);
// the private key comes back clamped.
std::expected<KeyPair, SignalProtocolError> stored_key_pair(std::optional<std::vector<std::uint8_t>> public_key,
                                                            std::optional<std::vector<std::uint8_t>> private_key) {
  // No id is set because only key_pair() is asked of this temporary record, for signed pre-keys as
  // well.
  PreKeyRecordStructure keys;
  keys.public_key = std::move(public_key);
  keys.private_key = std::move(private_key);
  return PreKeyRecord(std::move(keys)).key_pair();
}

}  // namespace

std::expected<PreKeyRecord, SignalProtocolError> prekey_structure_to_record(PreKeyRecordStructure structure) {
  auto key_pair = stored_key_pair(std::move(structure.public_key), std::move(structure.private_key));
  if (!key_pair) return std::unexpected(key_pair.error());
  return PreKeyRecord(oriel_signal::protocol::state::PreKeyId{structure.id.value_or(0)}, *key_pair);
}

std::expected<SignedPreKeyRecord, SignalProtocolError> signed_prekey_structure_to_record(
    SignedPreKeyRecordStructure structure) {
  auto key_pair = stored_key_pair(std::move(structure.public_key), std::move(structure.private_key));
  if (!key_pair) return std::unexpected(key_pair.error());
  // The signature must be present, whereas a missing id or timestamp becomes 0.
  if (!structure.signature) return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
  return SignedPreKeyRecord(structure.id.value_or(0), structure.timestamp.value_or(0), *key_pair, *structure.signature);
}

}  // namespace oriel::signal_store::record_helpers
