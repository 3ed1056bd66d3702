#pragma once

// The kept key pairs of published pre-keys: one-time pre-keys and the signed pre-key.
// Each record is its protobuf message, stored by encoding it.

#include <cstdint>
#include <expected>
#include <string>

#include "oriel_proto/signal.pb.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/protocol/error.hpp"

namespace oriel_signal::protocol::state {

// The id of a one-time pre-key; displays as the bare decimal number.
struct PreKeyId {
  std::uint32_t value = 0;
  std::string to_string() const { return std::to_string(value); }
  friend bool operator==(const PreKeyId&, const PreKeyId&) = default;
};

// The public rule of stored records (32 bytes, or 33 starting with 0x05), then exactly 32
// private bytes, clamped.
std::expected<KeyPair, SignalProtocolError> key_pair_from_record_public_and_private(
    crypto::ByteView public_bytes, crypto::ByteView private_bytes);

class PreKeyRecord {
 public:
  PreKeyRecord(PreKeyId id, const KeyPair& key_pair);
  explicit PreKeyRecord(oriel_proto::PreKeyRecordStructure pb) : pb_(std::move(pb)) {}
  // Checks the public key before the presence of the private one.
  std::expected<KeyPair, SignalProtocolError> key_pair() const;
  const oriel_proto::PreKeyRecordStructure& structure() const { return pb_; }

 private:
  oriel_proto::PreKeyRecordStructure pb_;
};

class SignedPreKeyRecord {
 public:
  SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const KeyPair& key_pair,
                     crypto::ByteView signature);
  explicit SignedPreKeyRecord(oriel_proto::SignedPreKeyRecordStructure pb) : pb_(std::move(pb)) {}
  // Both halves must be present before either is checked.
  std::expected<KeyPair, SignalProtocolError> key_pair() const;
  const oriel_proto::SignedPreKeyRecordStructure& structure() const { return pb_; }

 private:
  oriel_proto::SignedPreKeyRecordStructure pb_;
};

}  // namespace oriel_signal::protocol::state
