#include "oriel_proto/stored_blobs.hpp"

#include <algorithm>

#include "oriel_proto/runtime.hpp"

namespace oriel_proto::stored {

BlobError bad_len(const std::string& name, std::uint64_t expected, std::uint64_t actual) {
  return BlobError::detail(name + ": expected " + std::to_string(expected) + " bytes, got " +
                           std::to_string(actual));
}

std::vector<std::uint8_t> encode_hash_state(const HashStateValue& state) {
  HashStateWire w;
  w.version = state.version;
  w.hash.assign(state.hash.begin(), state.hash.end());
  w.mac_map.reserve(state.mac_map.size());
  for (const auto& [key, value] : state.mac_map) {
    auto& e = w.mac_map.emplace_back();
    e.key = key;
    e.value = value;
  }
  w.has_missing_remove = state.has_missing_remove;
  return encode(w);
}

std::expected<HashStateValue, BlobError> decode_hash_state(std::span<const std::uint8_t> blob) {
  auto w = decode<HashStateWire>(blob);
  if (!w) return std::unexpected(BlobError::from_decode(w.error()));
  if (w->hash.size() != 128) return std::unexpected(bad_len("hash_state.hash", 128, w->hash.size()));
  HashStateValue state;
  state.version = w->version;
  std::copy(w->hash.begin(), w->hash.end(), state.hash.begin());
  for (auto& e : w->mac_map) {
    // A later entry with the same key replaces the earlier value; missing parts are empty.
    state.mac_map[e.key.value_or(std::string())] = std::move(e.value).value_or(std::vector<std::uint8_t>());
  }
  state.has_missing_remove = w->has_missing_remove;
  return state;
}

static NoiseCert cert_to_wire(const CertValue& c) {
  NoiseCert w;
  w.key.assign(c.key.begin(), c.key.end());
  w.not_before = c.not_before;
  w.not_after = c.not_after;
  return w;
}

std::vector<std::uint8_t> encode_server_cert_chain(const CertChainValue& chain) {
  ServerCertChain w;
  w.intermediate = cert_to_wire(chain.intermediate);
  w.leaf = cert_to_wire(chain.leaf);
  return encode(w);
}

std::expected<CertValue, BlobError> noise_cert_from_wire(const NoiseCert& cert) {
  if (cert.key.size() != 32) return std::unexpected(bad_len("noise_cert.key", 32, cert.key.size()));
  CertValue c;
  std::copy(cert.key.begin(), cert.key.end(), c.key.begin());
  c.not_before = cert.not_before;
  c.not_after = cert.not_after;
  return c;
}

std::expected<CertChainValue, BlobError> decode_server_cert_chain(std::span<const std::uint8_t> blob) {
  auto w = decode<ServerCertChain>(blob);
  if (!w) return std::unexpected(BlobError::from_decode(w.error()));
  if (!w->intermediate) return std::unexpected(BlobError::detail("server_cert_chain.intermediate missing"));
  if (!w->leaf) return std::unexpected(BlobError::detail("server_cert_chain.leaf missing"));
  auto intermediate = noise_cert_from_wire(*w->intermediate);
  if (!intermediate) return std::unexpected(intermediate.error());
  auto leaf = noise_cert_from_wire(*w->leaf);
  if (!leaf) return std::unexpected(leaf.error());
  return CertChainValue{*intermediate, *leaf};
}

std::vector<std::uint8_t> encode_app_state_sync_key(const SyncKeyValue& key) {
  AppStateSyncKeyWire w;
  w.key_data = key.key_data;
  w.fingerprint = key.fingerprint;
  w.timestamp = key.timestamp;
  return encode(w);
}

std::expected<SyncKeyValue, BlobError> decode_app_state_sync_key(std::span<const std::uint8_t> blob) {
  auto w = decode<AppStateSyncKeyWire>(blob);
  if (!w) return std::unexpected(BlobError::from_decode(w.error()));
  if (w->key_data.size() != 32) {
    return std::unexpected(bad_len("app_state_sync_key.key_data", 32, w->key_data.size()));
  }
  return SyncKeyValue{std::move(w->key_data), std::move(w->fingerprint), w->timestamp};
}

}  // namespace oriel_proto::stored
