/*
 * Converts pre-key records between stored bytes and typed key pairs. The constructors write the
 * public and private key as raw 32-byte strings, and key_pair() parses them back on each call, so
 * a damaged record shows up as an error there and not when the record is loaded. Public keys pass
 * through one lenient parser that takes both the raw and the type-prefixed form.
 */
#include "oriel_signal/protocol/state/prekey.hpp"

#include <cstring>

namespace oriel_signal::protocol::state {
namespace {

// Accepts 32 raw bytes, or 33 bytes led by the type byte 0x05. The type is tested first, so 33
// bytes starting with 0x07 report a bad key type, while 31 or 34 bytes report a bad length.
std::expected<PublicKey, SignalProtocolError> record_public_key(crypto::ByteView bytes) {
  if (bytes.size() == 33 && bytes[0] != 0x05) {
    return std::unexpected(SignalProtocolError::bad_key_type(bytes[0]));
  }
  if (bytes.size() != 32 && bytes.size() != 33) {
    return std::unexpected(SignalProtocolError::bad_key_length(KeyType::Djb, bytes.size()));
  }
  crypto::Key32 raw;
  // The offset is 0 for 32 bytes and 1 for 33, which skips the type byte.
  std::memcpy(raw.data(), bytes.data() + (bytes.size() - 32), 32);
  return PublicKey(raw);
}

std::expected<PrivateKey, SignalProtocolError> record_private_key(crypto::ByteView bytes) {
  auto key = PrivateKey::deserialize(bytes);
  if (!key) return std::unexpected(SignalProtocolError::from(key.error()));
  return *key;
}

crypto::Bytes bytes_of(const crypto::Key32& key) { return crypto::Bytes(key.begin(), key.end()); }

}  // namespace

std::expected<KeyPair, SignalProtocolError> key_pair_from_record_public_and_private(
    crypto::ByteView public_bytes, crypto::ByteView private_bytes) {
  auto public_key = record_public_key(public_bytes);
  if (!public_key) return std::unexpected(public_key.error());
  auto private_key = record_private_key(private_bytes);
  if (!private_key) return std::unexpected(private_key.error());
  return KeyPair{*public_key, *private_key};
}

PreKeyRecord::PreKeyRecord(PreKeyId id, const KeyPair& key_pair) {
  pb_.id = id.value;
  pb_.public_key = bytes_of(key_pair.public_key.public_key_bytes());
  pb_.private_key = bytes_of(key_pair.private_key.serialize());
}

// The public key is parsed before the private field is looked at, so a bad public key hides a
// missing private one.
std::expected<KeyPair, SignalProtocolError> PreKeyRecord::key_pair() const {
  if (!pb_.public_key) return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
  auto public_key = record_public_key(*pb_.public_key);
  if (!public_key) return std::unexpected(public_key.error());
  if (!pb_.private_key) return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
  auto private_key = record_private_key(*pb_.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  return KeyPair{*public_key, *private_key};
}

SignedPreKeyRecord::SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestamp,
                                       const KeyPair& key_pair, crypto::ByteView signature) {
  pb_.id = id;
  pb_.public_key = bytes_of(key_pair.public_key.public_key_bytes());
  pb_.private_key = bytes_of(key_pair.private_key.serialize());
  pb_.signature = crypto::Bytes(signature.begin(), signature.end());
  pb_.timestamp = timestamp;
}

// Both fields must be present before either is parsed, so a missing private key is reported ahead
// of a malformed public key.
std::expected<KeyPair, SignalProtocolError> SignedPreKeyRecord::key_pair() const {
  if (!pb_.public_key || !pb_.private_key) {
    return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
  }
  return key_pair_from_record_public_and_private(*pb_.public_key, *pb_.private_key);
}

}  // namespace oriel_signal::protocol::state
