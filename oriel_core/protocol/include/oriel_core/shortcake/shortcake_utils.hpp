#pragma once

// The crypto and encoding steps of the passkey handoff with the account's primary device:
// the companion's ephemeral identity and commitment, the handoff key and proof, the
// encryption key and verification code, and the encrypted pairing request. No state, no
// I/O; any thread at the same time. Every random value comes from the OS generator.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_core/error.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_core::shortcake {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

class ShortcakeError : public Error {
 public:
  enum class Kind : std::uint8_t {
    AgreementFailed,
    HkdfFailed,
    EncryptFailed,
    DecodeFailed,
    BadLength
  };

  // "X25519 agreement failed: {curve error}"
  static ShortcakeError agreement_failed(const oriel_signal::CurveError& e);
  // "HKDF expand failed for {name}"
  static ShortcakeError hkdf_failed(std::string_view name);
  // "AES-256-GCM encryption failed"
  static ShortcakeError encrypt_failed();
  // "failed to decode {name} protobuf"
  static ShortcakeError decode_failed(std::string_view name);
  // "unexpected length: {field} expected {expected} got {actual}"
  static ShortcakeError bad_length(std::string_view field, std::size_t expected,
                                   std::size_t actual);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  std::size_t expected() const { return expected_; }
  std::size_t actual() const { return actual_; }

 private:
  ShortcakeError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string name_;
  std::size_t expected_ = 0;
  std::size_t actual_ = 0;
};

template <class T>
using ShortcakeResult = std::expected<T, ShortcakeError>;

struct PrimaryEphemeral {
  Key32 public_key;
  Key32 nonce;
};

struct EncryptedRequest {
  std::vector<std::uint8_t> ciphertext_and_tag;
  Nonce12 nonce;
};

struct ShortcakeUtils {
  static oriel_signal::KeyPair generate_companion_ephemeral_keypair();
  static Key32 generate_companion_nonce();
  // CompanionEphemeralIdentity with all three fields written (an empty ref too).
  static std::vector<std::uint8_t> build_companion_ephemeral_identity(const Key32& public_key,
                                                                      std::int32_t platform_type,
                                                                      std::string_view ref);
  // SHA-256 of data || nonce.
  static Key32 commitment_hash(std::span<const std::uint8_t> data, const Key32& nonce);
  static std::vector<std::uint8_t> build_prologue_payload(std::span<const std::uint8_t> identity,
                                                          const Key32& commitment);
  // HKDF-SHA256(ADV secret, no salt, "shortcake-passkey-handoff-v1"). The key is a secret.
  static ShortcakeResult<Key32> derive_pairing_handoff_hmac_key(const Key32& adv_secret_key);
  // HMAC-SHA256(key, data).
  static Key32 compute_pairing_handoff_proof(const Key32& handoff_key,
                                             std::span<const std::uint8_t> data);
  static ShortcakeResult<PrimaryEphemeral> parse_primary_ephemeral_identity(
      std::span<const std::uint8_t> bytes);
  static ShortcakeResult<Key32> derive_encryption_key(const oriel_signal::KeyPair& own,
                                                      const Key32& peer_public,
                                                      std::int32_t platform_type,
                                                      std::string_view ref);
  // HKDF-SHA256(shared, salt "Companion Pairing {platform} with ref {ref}",
  // "Pairing Information Encryption Key").
  static ShortcakeResult<Key32> derive_encryption_key_from_shared_secret(const Key32& shared,
                                                                         std::int32_t platform_type,
                                                                         std::string_view ref);
  // The 8-character code of SHA-256(companion nonce || primary key)[0..5] XOR the
  // primary nonce's first 5 bytes.
  static std::string derive_verification_code(const Key32& companion_nonce,
                                              const Key32& primary_public,
                                              const Key32& primary_nonce);
  static std::vector<std::uint8_t> build_pairing_request(const Key32& noise_public,
                                                         const Key32& identity_public,
                                                         const Key32& adv_secret);
  // AES-256-GCM under a fresh nonce, no associated data.
  static ShortcakeResult<EncryptedRequest> encrypt_pairing_request(
      std::span<const std::uint8_t> plaintext, const Key32& key);
  static std::vector<std::uint8_t> build_encrypted_pairing_request(const EncryptedRequest& request);
};

}  // namespace oriel_core::shortcake
