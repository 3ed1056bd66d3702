/*
 * Computes the MACs of synced collections and feeds record values into the running LTHash. The
 * snapshot MAC covers that hash together with version and collection name, the patch MAC covers
 * the patch's value MACs, and the content and index MACs cover single records. Input reaches the
 * HMAC as plain concatenation, so the order of the pieces is part of the format and has to match
 * the sender's exactly.
 */
#include "oriel_appstate/hash.hpp"

#include <sodium.h>

#include <algorithm>
#include <initializer_list>

#include "oriel_appstate/lthash.hpp"
#include "oriel_signal/crypto/hash.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_appstate {

namespace crypto = oriel_signal::crypto;

namespace {

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Fills from the last byte backwards: 258 gives six zero bytes, then 1, then 2.
std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// One HMAC on libsodium's state, which needs no allocation or provider lookup per MAC (the
// records of a patch take three each); the state, holding the key's pads, is wiped at the end.
template <class State, int (*Init)(State*, const unsigned char*, size_t),
          int (*Update)(State*, const unsigned char*, unsigned long long), int (*Final)(State*, unsigned char*)>
class Hmac {
 public:
  explicit Hmac(ByteView key) { Init(&st_, key.data(), key.size()); }
  ~Hmac() { sodium_memzero(&st_, sizeof st_); }
  // Copying is barred so that the key material stays in one state, which the destructor wipes.
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  void update(ByteView piece) { Update(&st_, piece.data(), piece.size()); }
  // libsodium writes the full tag whatever the span's length: 32 bytes for SHA-256, 64 for
  // SHA-512. The caller's buffer must be that large, and the state is spent afterwards.
  void finalize_into(std::span<std::uint8_t> out) { Final(&st_, out.data()); }

 private:
  State st_;
};
using HmacSha256 = Hmac<crypto_auth_hmacsha256_state, crypto_auth_hmacsha256_init, crypto_auth_hmacsha256_update,
                        crypto_auth_hmacsha256_final>;
using HmacSha512 = Hmac<crypto_auth_hmacsha512_state, crypto_auth_hmacsha512_init, crypto_auth_hmacsha512_update,
                        crypto_auth_hmacsha512_final>;

// HMAC-SHA256 of the pieces in order.
Mac32 hmac_sha256(ByteView key, std::initializer_list<ByteView> pieces) {
  HmacSha256 m(key);
  for (ByteView p : pieces) m.update(p);
  Mac32 out{};
  m.finalize_into(out);
  return out;
}

}  // namespace

bool is_fresh(const HashState& state) {
  // Both parts count: version 0 with a non-zero hash is not fresh.
  return state.version == 0 && std::all_of(state.hash.begin(), state.hash.end(), [](std::uint8_t b) { return b == 0; });
}

// Adds onto state.hash without clearing it. A record whose blob is under 32 bytes has no value MAC
// and is passed over.
void update_hash_from_records(HashState& state, std::span<const oriel_proto::SyncdRecord> records) {
  for (const auto& r : records) {
    if (!r.value || !r.value->blob || r.value->blob->size() < 32) continue;
    const auto& blob = *r.value->blob;
    lthash::apply_value_mac(state.hash, ByteView(blob).last(32), false);
  }
}

Mac32 generate_snapshot_mac(const HashState& state, std::string_view name, ByteView key) {
  const auto version = big_endian(state.version);
  return hmac_sha256(key, {state.hash, version, text_bytes(name)});
}

namespace hash {

Mac32 generate_index_mac(ByteView index, ByteView key) { return hmac_sha256(key, {index}); }

Mac32 generate_content_mac(oriel_proto::SyncdMutation::Operation operation, ByteView data, ByteView key_id,
                           ByteView key) {
  // The operation enters as its value plus one: 0 becomes 1, 1 becomes 2.
  const auto op = static_cast<std::uint8_t>(static_cast<std::int32_t>(operation) + 1);
  std::array<std::uint8_t, 8> suffix{};
  // The suffix is an eight-byte big-endian length of the operation byte plus the key id; a 6-byte
  // key id gives 7. Just the lowest byte is filled, so it holds for key ids of up to 254 bytes.
  suffix[7] = static_cast<std::uint8_t>(key_id.size() + 1);
  HmacSha512 m(key);
  m.update(ByteView(&op, 1));
  m.update(key_id);
  m.update(data);
  m.update(suffix);
  std::array<std::uint8_t, 64> full{};
  m.finalize_into(full);
  Mac32 out{};
  std::copy_n(full.begin(), 32, out.begin());
  sodium_memzero(full.data(), full.size());
  return out;
}

Mac32 generate_patch_mac(const oriel_proto::SyncdPatch& patch, std::string_view name, ByteView key,
                         std::uint64_t version) {
  HmacSha256 m(key);
  if (patch.snapshot_mac) m.update(*patch.snapshot_mac);
  for (const auto& mutation : patch.mutations) {
    // Value MACs go in patch order; a mutation without a value, or with a blob under 32 bytes,
    // contributes nothing.
    if (!mutation.record || !mutation.record->value || !mutation.record->value->blob) continue;
    const auto& blob = *mutation.record->value->blob;
    if (blob.size() >= 32) m.update(ByteView(blob).last(32));
  }
  m.update(big_endian(version));
  m.update(text_bytes(name));
  Mac32 out{};
  m.finalize_into(out);
  return out;
}

std::expected<void, AppStateError> validate_index_mac(ByteView index, ByteView expected,
                                                      const ExpandedAppStateKeys& keys) {
  const Mac32 computed = generate_index_mac(index, keys.index_key);
  if (!crypto::constant_time_eq(computed, expected)) {
    return std::unexpected(AppStateError(AppStateError::Kind::MismatchingIndexMAC));
  }
  return {};
}

}  // namespace hash
}  // namespace oriel_appstate
