/*
 * Plays the sending device for the tests: it derives five keys, encrypts and MACs records, and
 * keeps a model of the collection's live records with their rolling hash. A mutation is built
 * first, which leaves version, hash and live records alone, and is then given to patch(), which
 * raises the version, moves the hash and both maps together and signs the result over the new
 * state. snapshot() reads that same state, so patches have to be made in version order and a
 * snapshot taken at the version it should describe.
 */
#include "oriel_appstate/testing/collection_builder.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/hkdf.hpp"

namespace oriel_appstate::testing {

namespace crypto = oriel_signal::crypto;

namespace {

std::span<const std::uint8_t> text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Bytes hmac256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> pieces) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : pieces) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  Bytes out(32);
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// The most significant byte comes first whatever the host's order: 258 becomes six zero bytes,
// then 1 and 2.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace

TestKey::TestKey(Bytes id_, Bytes data_) : id(std::move(id_)), data(std::move(data_)) {
  std::array<std::uint8_t, 160> out{};
  // Reads the member data, since the parameter data_ has already been moved from. The 160 bytes
  // are cut into five 32-byte keys in the order of the list below, so reordering that list would
  // exchange keys.
  if (!crypto::hkdf_sha256_into(data, std::nullopt, text("DezuzUvu Mutation Keys"), out)) std::abort();
  auto at = out.begin();
  for (auto* k : {&index, &encryption, &value_mac, &snapshot_mac, &patch_mac}) {
    std::copy_n(at, 32, k->begin());
    at += 32;
  }
}

CollectionBuilder::CollectionBuilder(std::string name, TestKey key) : name_(std::move(name)), key_(std::move(key)) {}

void CollectionBuilder::apply(std::array<std::uint8_t, 128>& hash, const Bytes& value_mac, bool subtract) {
  std::array<std::uint8_t, 128> e{};
  if (!crypto::hkdf_sha256_into(value_mac, std::nullopt, text("DezuzUvu Patch Integrity"), e)) std::abort();
  // The hash is 64 little-endian 16-bit words, added or subtracted modulo 65536 with no carry into
  // the next word: 0x0000 minus 0x0001 is -1 as an int and 0xFFFF after the cast. Subtracting a
  // value MAC therefore undoes its addition exactly, whatever was added in between.
  for (std::size_t i = 0; i < 128; i += 2) {
    const int a = hash[i] | hash[i + 1] << 8, b = e[i] | e[i + 1] << 8;
    const auto r = static_cast<std::uint16_t>(subtract ? a - b : a + b);
    hash[i] = static_cast<std::uint8_t>(r);
    hash[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

Bytes CollectionBuilder::snapshot_mac(const std::array<std::uint8_t, 128>& hash, std::uint64_t version) const {
  return hmac256(key_.snapshot_mac, {hash, be64(version), text(name_)});
}

oriel_proto::SyncdRecord CollectionBuilder::record(const std::string& index_json,
                                                   const oriel_proto::SyncActionValue& value, Operation op) const {
  oriel_proto::SyncActionData data;
  data.index = Bytes(index_json.begin(), index_json.end());
  data.value = value;
  return raw_record(oriel_proto::encode(data), index_json, op);
}

oriel_proto::SyncdRecord CollectionBuilder::raw_record(const Bytes& plaintext, const std::string& index_text,
                                                       Operation op, bool first_block_only) const {
  Bytes blob(16, 0);
  // A counter in place of random bytes gives successive records different IVs and keeps a run
  // repeatable. It is mutable because building a record changes nothing else.
  const std::uint32_t n = ++iv_counter_;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&n), 4, blob.begin());
  const Bytes iv(blob.begin(), blob.end());
  if (!crypto::aes_cbc::aes_256_cbc_encrypt_into(plaintext, key_.encryption, iv, blob)) std::abort();
  // Cut before the value MAC is made, so the shortened blob still carries a MAC that matches it:
  // 16 bytes of IV, 16 of ciphertext, 32 of MAC.
  if (first_block_only) blob.resize(32);
  // Value MAC: HMAC-SHA512 of operation + 1, key id, IV and ciphertext, and the length byte.
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key_.value_mac.data(), key_.value_mac.size());
  const std::uint8_t op_byte = static_cast<std::uint8_t>(static_cast<std::int32_t>(op) + 1);
  std::array<std::uint8_t, 8> suffix{};
  // The key id's length plus one, cut to a byte: 6 gives 7, and 255 wraps to 0.
  suffix[7] = static_cast<std::uint8_t>(key_.id.size() + 1);
  crypto_auth_hmacsha512_update(&st, &op_byte, 1);
  crypto_auth_hmacsha512_update(&st, key_.id.data(), key_.id.size());
  crypto_auth_hmacsha512_update(&st, blob.data(), blob.size());
  crypto_auth_hmacsha512_update(&st, suffix.data(), suffix.size());
  std::uint8_t full[64];
  crypto_auth_hmacsha512_final(&st, full);
  // Half of the 64-byte MAC is kept. sign() and patch() find it again as the blob's last 32 bytes.
  blob.insert(blob.end(), full, full + 32);

  oriel_proto::SyncdRecord r;
  r.index.emplace().index_mac = hmac256(key_.index, {text(index_text)});
  r.value.emplace().blob = std::move(blob);
  r.key_id.emplace().id = key_.id;
  return r;
}

oriel_proto::SyncdMutation CollectionBuilder::mutation(Operation op, const std::string& index_json,
                                                       std::int64_t timestamp) const {
  oriel_proto::SyncActionValue v;
  v.timestamp = timestamp;
  oriel_proto::SyncdMutation m;
  m.operation = op;
  // The operation goes in twice, because the record's value MAC covers it as well as the mutation
  // naming it.
  m.record = record(index_json, v, op);
  return m;
}

void CollectionBuilder::sign(oriel_proto::SyncdPatch& patch, const std::array<std::uint8_t, 128>& hash_after,
                             bool with_snapshot_mac) const {
  const std::uint64_t version = patch.version && patch.version->version ? *patch.version->version : 0;
  patch.snapshot_mac.reset();
  // Has to be set before the patch MAC is computed, which covers it ahead of the value MACs.
  if (with_snapshot_mac) patch.snapshot_mac = snapshot_mac(hash_after, version);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key_.patch_mac.data(), key_.patch_mac.size());
  if (patch.snapshot_mac) crypto_auth_hmacsha256_update(&st, patch.snapshot_mac->data(), patch.snapshot_mac->size());
  for (const auto& m : patch.mutations) {
    if (!m.record || !m.record->value || !m.record->value->blob || m.record->value->blob->size() < 32) continue;
    crypto_auth_hmacsha256_update(&st, m.record->value->blob->data() + m.record->value->blob->size() - 32, 32);
  }
  const auto v = be64(version);
  crypto_auth_hmacsha256_update(&st, v.data(), v.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(name_.data()), name_.size());
  Bytes mac(32);
  crypto_auth_hmacsha256_final(&st, mac.data());
  patch.patch_mac = std::move(mac);
  patch.key_id.emplace().id = key_.id;
}

oriel_proto::SyncdPatch CollectionBuilder::patch(std::vector<oriel_proto::SyncdMutation> mutations) {
  ++version_;
  for (const auto& m : mutations) {
    if (!m.record) continue;
    const Bytes& idx = *m.record->index->index_mac;
    const Bytes& blob = *m.record->value->blob;
    // Read without checks: a mutation that has a record needs an index MAC and a blob of at least
    // 32 bytes.
    const Bytes value_mac(blob.end() - 32, blob.end());
    // An index that is already live gives up its old value MAC first, so a SET replaces it and a
    // REMOVE only subtracts. Removing an unknown index leaves the hash alone.
    if (auto it = live_.find(idx); it != live_.end()) {
      apply(hash_, it->second, true);
      live_.erase(it);
      records_.erase(idx);
    }
    if (m.operation.value_or(Operation::SET) != Operation::REMOVE) {
      apply(hash_, value_mac, false);
      live_[idx] = value_mac;
      records_[idx] = *m.record;
    }
  }
  oriel_proto::SyncdPatch p;
  p.version.emplace().version = version_;
  p.mutations = std::move(mutations);
  // Signs last, because sign() reads the version and mutations from the patch and takes the hash
  // after all of them.
  sign(p, hash_);
  return p;
}

oriel_proto::SyncdSnapshot CollectionBuilder::snapshot() const {
  oriel_proto::SyncdSnapshot s;
  s.version.emplace().version = version_;
  for (const auto& [idx, r] : records_) s.records.push_back(r);
  s.mac = snapshot_mac(hash_, version_);
  s.key_id.emplace().id = key_.id;
  return s;
}

}  // namespace oriel_appstate::testing
