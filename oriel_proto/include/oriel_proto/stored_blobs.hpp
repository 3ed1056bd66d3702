// The blobs the SQLite store keeps in its columns: encoders and checking decoders between
// the store-facing values and their records of stored.proto. The store maps these values
// onto its own types and BlobError onto its serialization error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oriel_proto/stored.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto::stored {

struct HashStateValue {
  std::uint64_t version = 0;
  std::array<std::uint8_t, 128> hash{};
  std::map<std::string, std::vector<std::uint8_t>> mac_map;  // index MAC -> value MAC
  bool has_missing_remove = false;
  bool operator==(const HashStateValue&) const = default;
};

struct CertValue {
  std::array<std::uint8_t, 32> key{};
  std::uint64_t not_before = 0;  // Unix seconds; 0 means none
  std::uint64_t not_after = 0;
  bool operator==(const CertValue&) const = default;
};

struct CertChainValue {
  CertValue intermediate;
  CertValue leaf;
  bool operator==(const CertChainValue&) const = default;
};

struct SyncKeyValue {
  std::vector<std::uint8_t> key_data;
  std::vector<std::uint8_t> fingerprint;  // kept as given, never looked into
  std::int64_t timestamp = 0;
  bool operator==(const SyncKeyValue&) const = default;
};

// A blob that cannot be read. Its display text is fixed; source() is the detail: the
// decode error's text, a length error or a missing certificate.
class BlobError {
 public:
  static BlobError from_decode(const wire::DecodeError& e) { return BlobError(e.message(), e); }
  static BlobError detail(std::string text) { return BlobError(std::move(text), std::nullopt); }

  std::string message() const { return "serialization/deserialization error"; }
  const std::string& source() const { return source_; }
  // The protobuf decode error, when that is the cause.
  const std::optional<wire::DecodeError>& decode_error() const { return decode_; }

 private:
  BlobError(std::string source, std::optional<wire::DecodeError> decode)
      : source_(std::move(source)), decode_(decode) {}
  std::string source_;
  std::optional<wire::DecodeError> decode_;
};

// "{name}: expected {expected} bytes, got {actual}".
BlobError bad_len(const std::string& name, std::uint64_t expected, std::uint64_t actual);

std::vector<std::uint8_t> encode_hash_state(const HashStateValue& state);
std::expected<HashStateValue, BlobError> decode_hash_state(std::span<const std::uint8_t> blob);

std::vector<std::uint8_t> encode_server_cert_chain(const CertChainValue& chain);
std::expected<CertChainValue, BlobError> decode_server_cert_chain(std::span<const std::uint8_t> blob);
std::expected<CertValue, BlobError> noise_cert_from_wire(const NoiseCert& cert);

std::vector<std::uint8_t> encode_app_state_sync_key(const SyncKeyValue& key);
std::expected<SyncKeyValue, BlobError> decode_app_state_sync_key(std::span<const std::uint8_t> blob);

}  // namespace oriel_proto::stored
