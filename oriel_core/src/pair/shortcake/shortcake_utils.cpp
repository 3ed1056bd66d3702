#include "oriel_core/shortcake/shortcake_utils.hpp"

#include <fmt/format.h>

#include "oriel_core/pair_code/pair_code_utils.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_signal/crypto/hash.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_core::shortcake {

namespace {

namespace crypto = oriel_signal::crypto;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> to_vec(const Key32& key) { return {key.begin(), key.end()}; }

}  // namespace

ShortcakeError ShortcakeError::agreement_failed(const oriel_signal::CurveError& e) {
  return ShortcakeError(Kind::AgreementFailed,
                        fmt::format("X25519 agreement failed: {}", e.message()));
}

ShortcakeError ShortcakeError::hkdf_failed(std::string_view name) {
  ShortcakeError e(Kind::HkdfFailed, fmt::format("HKDF expand failed for {}", name));
  e.name_ = name;
  return e;
}

ShortcakeError ShortcakeError::encrypt_failed() {
  return ShortcakeError(Kind::EncryptFailed, "AES-256-GCM encryption failed");
}

ShortcakeError ShortcakeError::decode_failed(std::string_view name) {
  ShortcakeError e(Kind::DecodeFailed, fmt::format("failed to decode {} protobuf", name));
  e.name_ = name;
  return e;
}

ShortcakeError ShortcakeError::bad_length(std::string_view field, std::size_t expected,
                                          std::size_t actual) {
  ShortcakeError e(Kind::BadLength, fmt::format("unexpected length: {} expected {} got {}", field,
                                                expected, actual));
  e.name_ = field;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

oriel_signal::KeyPair ShortcakeUtils::generate_companion_ephemeral_keypair() {
  crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

Key32 ShortcakeUtils::generate_companion_nonce() {
  Key32 nonce{};
  crypto::random_bytes(nonce);
  return nonce;
}

std::vector<std::uint8_t> ShortcakeUtils::build_companion_ephemeral_identity(
    const Key32& public_key, std::int32_t platform_type, std::string_view ref) {
  oriel_proto::CompanionEphemeralIdentity identity;
  identity.companion_public_key = to_vec(public_key);
  identity.platform_type = platform_type;
  identity.ref = std::string(ref);
  return oriel_proto::codec::companion_ephemeral_identity_to_vec(identity);
}

Key32 ShortcakeUtils::commitment_hash(std::span<const std::uint8_t> data, const Key32& nonce) {
  auto hash = crypto::CryptographicHash::create("SHA256");
  hash->update(data);
  hash->update(nonce);
  return *hash->finalize_sha256_array();
}

std::vector<std::uint8_t> ShortcakeUtils::build_prologue_payload(
    std::span<const std::uint8_t> identity, const Key32& commitment) {
  oriel_proto::ProloguePayload payload;
  payload.companion_ephemeral_identity.emplace(identity.begin(), identity.end());
  payload.companion_commitment.emplace().hash = to_vec(commitment);
  return oriel_proto::codec::prologue_payload_to_vec(payload);
}

ShortcakeResult<Key32> ShortcakeUtils::derive_pairing_handoff_hmac_key(
    const Key32& adv_secret_key) {
  Key32 key{};
  if (!crypto::hkdf_sha256_into(adv_secret_key, std::nullopt,
                                text_bytes("shortcake-passkey-handoff-v1"), key)) {
    return std::unexpected(ShortcakeError::hkdf_failed("handoff_key"));
  }
  return key;
}

Key32 ShortcakeUtils::compute_pairing_handoff_proof(const Key32& handoff_key,
                                                    std::span<const std::uint8_t> data) {
  return crypto::provider().hmac_sha256(handoff_key, data);
}

ShortcakeResult<PrimaryEphemeral> ShortcakeUtils::parse_primary_ephemeral_identity(
    std::span<const std::uint8_t> bytes) {
  auto decoded = oriel_proto::codec::primary_ephemeral_identity_decode(bytes);
  if (!decoded) return std::unexpected(ShortcakeError::decode_failed("primary_ephemeral_identity"));
  const auto len = [](const std::optional<std::vector<std::uint8_t>>& f) {
    return f ? f->size() : std::size_t{0};
  };
  if (len(decoded->primary_public_key) != 32) {
    return std::unexpected(
        ShortcakeError::bad_length("primary_public_key", 32, len(decoded->primary_public_key)));
  }
  if (len(decoded->primary_nonce) != 32) {
    return std::unexpected(
        ShortcakeError::bad_length("primary_nonce", 32, len(decoded->primary_nonce)));
  }
  PrimaryEphemeral out{};
  std::copy(decoded->primary_public_key->begin(), decoded->primary_public_key->end(),
            out.public_key.begin());
  std::copy(decoded->primary_nonce->begin(), decoded->primary_nonce->end(), out.nonce.begin());
  return out;
}

ShortcakeResult<Key32> ShortcakeUtils::derive_encryption_key(const oriel_signal::KeyPair& own,
                                                             const Key32& peer_public,
                                                             std::int32_t platform_type,
                                                             std::string_view ref) {
  auto shared = own.private_key.calculate_agreement(peer_public);
  if (!shared) return std::unexpected(ShortcakeError::agreement_failed(shared.error()));
  auto key = derive_encryption_key_from_shared_secret(*shared, platform_type, ref);
  crypto::secure_zero(*shared);
  return key;
}

ShortcakeResult<Key32> ShortcakeUtils::derive_encryption_key_from_shared_secret(
    const Key32& shared, std::int32_t platform_type, std::string_view ref) {
  const std::string salt = fmt::format("Companion Pairing {} with ref {}", platform_type, ref);
  Key32 key{};
  if (!crypto::hkdf_sha256_into(shared, text_bytes(salt),
                                text_bytes("Pairing Information Encryption Key"), key)) {
    return std::unexpected(ShortcakeError::hkdf_failed("encryption_key"));
  }
  return key;
}

std::string ShortcakeUtils::derive_verification_code(const Key32& companion_nonce,
                                                     const Key32& primary_public,
                                                     const Key32& primary_nonce) {
  std::array<std::uint8_t, 64> input{};
  std::copy(companion_nonce.begin(), companion_nonce.end(), input.begin());
  std::copy(primary_public.begin(), primary_public.end(), input.begin() + 32);
  const auto hash = crypto::sha256(input);
  std::array<std::uint8_t, 5> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = hash[i] ^ primary_nonce[i];
  return pair_code::PairCodeUtils::encode_crockford(bits);
}

std::vector<std::uint8_t> ShortcakeUtils::build_pairing_request(const Key32& noise_public,
                                                                const Key32& identity_public,
                                                                const Key32& adv_secret) {
  oriel_proto::PairingRequest request;
  request.noise_key = to_vec(noise_public);
  request.identity_key = to_vec(identity_public);
  request.field_3 = to_vec(adv_secret);
  return oriel_proto::codec::pairing_request_to_vec(request);
}

ShortcakeResult<EncryptedRequest> ShortcakeUtils::encrypt_pairing_request(
    std::span<const std::uint8_t> plaintext, const Key32& key) {
  EncryptedRequest out;
  crypto::random_bytes(out.nonce);
  out.ciphertext_and_tag.reserve(plaintext.size() + 16);
  if (!crypto::provider().aes_256_gcm_encrypt(key, out.nonce, {}, plaintext,
                                              out.ciphertext_and_tag)) {
    return std::unexpected(ShortcakeError::encrypt_failed());
  }
  return out;
}

std::vector<std::uint8_t> ShortcakeUtils::build_encrypted_pairing_request(
    const EncryptedRequest& request) {
  oriel_proto::EncryptedPairingRequest message;
  message.ciphertext = request.ciphertext_and_tag;
  message.nonce.emplace(request.nonce.begin(), request.nonce.end());
  return oriel_proto::codec::encrypted_pairing_request_to_vec(message);
}

}  // namespace oriel_core::shortcake
