/*
 * Derives the key material of a pairwise ratchet. A root key and a key agreement give a new root
 * and chain; each chain step gives a generator for one message's keys plus the next chain key; the
 * generator expands its seed on demand or reads keys back from their stored form. The methods are
 * const and return new values, so a caller advances only by keeping what it gets back.
 */
#include "oriel_signal/protocol/ratchet/keys.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::protocol::ratchet::keys {
namespace {

constexpr std::string_view kRatchetInfo = "WhisperRatchet";
constexpr std::string_view kMessageKeysInfo = "WhisperMessageKeys";
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fixed-length expansions never exceed the HKDF limit, so a failure is an internal fault.
void hkdf_fixed(ByteView ikm, std::optional<ByteView> salt, std::string_view info,
                crypto::MutableByteView out) {
  if (!crypto::hkdf_sha256_into(ikm, salt, as_bytes(info), out)) {
    throw std::logic_error("fixed-length HKDF expansion failed");
  }
}

// Tolerates damaged stored fields: a missing value or one of the wrong length becomes all zeros,
// and no error is raised.
template <std::size_t N>
void copy_exact_or_zero(const std::optional<oriel_proto::SharedBytes>& field,
                        std::array<std::uint8_t, N>& out) {
  if (field && field->size() == N) {
    std::memcpy(out.data(), field->data(), N);
  } else {
    out.fill(0);
  }
}

}  // namespace

MessageKeys MessageKeys::derive_keys(const crypto::Key32& seed, std::uint32_t counter) {
  // The 80 bytes split into cipher key (0 to 31), MAC key (32 to 63) and IV (64 to 79). Both peers
  // must cut at the same offsets or their keys differ.
  std::array<std::uint8_t, 80> out;
  hkdf_fixed(seed, std::nullopt, kMessageKeysInfo, out);
  MessageKeys keys;
  std::memcpy(keys.cipher_key.data(), out.data(), 32);
  std::memcpy(keys.mac_key.data(), out.data() + 32, 32);
  std::memcpy(keys.iv.data(), out.data() + 64, 16);
  keys.counter = counter;
  crypto::secure_zero(out);
  return keys;
}

// A seed is expanded afresh on each call, whereas a stored key is copied field by field, with a
// missing index read as 0.
MessageKeys MessageKeyGenerator::generate_keys() const {
  if (const auto* seed = std::get_if<Seed>(&form_)) {
    return MessageKeys::derive_keys(seed->seed, seed->counter);
  }
  const auto& stored = std::get<StoredMessageKey>(form_);
  MessageKeys keys;
  copy_exact_or_zero(stored.cipher_key, keys.cipher_key);
  copy_exact_or_zero(stored.mac_key, keys.mac_key);
  copy_exact_or_zero(stored.iv, keys.iv);
  keys.counter = stored.index.value_or(0);
  return keys;
}

// A generator that already holds the stored form returns it unchanged. A seed is expanded and
// saved together with its derived keys, at offsets 0, 32, 64 and 80 of the 112 bytes.
StoredMessageKey MessageKeyGenerator::into_pb() const {
  if (const auto* stored = std::get_if<StoredMessageKey>(&form_)) return *stored;
  const auto& seed = std::get<Seed>(form_);
  const MessageKeys keys = MessageKeys::derive_keys(seed.seed, seed.counter);
  // One buffer laid out cipher key, MAC key, IV, seed; the four fields share it.
  std::array<std::uint8_t, 112> joined;
  std::memcpy(joined.data(), keys.cipher_key.data(), 32);
  std::memcpy(joined.data() + 32, keys.mac_key.data(), 32);
  std::memcpy(joined.data() + 64, keys.iv.data(), 16);
  std::memcpy(joined.data() + 80, seed.seed.data(), 32);
  const oriel_proto::SharedBytes buffer(joined.data(), joined.size());
  crypto::secure_zero(joined);
  StoredMessageKey pb;
  pb.index = seed.counter;
  pb.cipher_key = buffer.slice(0, 32);
  pb.mac_key = buffer.slice(32, 32);
  pb.iv = buffer.slice(64, 16);
  pb.seed = buffer.slice(80, 32);
  return pb;
}

std::expected<std::pair<MessageKeyGenerator, ChainKey>, SignalProtocolError>
ChainKey::step_with_message_keys() const {
  // At the maximum, index + 1 would wrap to 0 and repeat counters, so the last index that can
  // yield a message key is 0xFFFFFFFE.
  if (index == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(SignalProtocolError::invalid_state(
        "step_with_message_keys", "chain key index overflow (u32::MAX)"));
  }
  const auto& provider = crypto::provider();
  // Both values come from the same chain key and differ only in the one-byte input. The message
  // seed therefore does not reveal the next chain key, and the next chain key does not lead back
  // to earlier seeds.
  const crypto::Mac32 seed = provider.hmac_sha256(key, ByteView(&kMessageKeySeed, 1));
  const crypto::Mac32 next = provider.hmac_sha256(key, ByteView(&kChainKeySeed, 1));
  return std::pair{MessageKeyGenerator(MessageKeyGenerator::Seed{seed, index}),
                   ChainKey{next, index + 1}};
}

std::expected<std::pair<RootKey, ChainKey>, SignalProtocolError> RootKey::create_chain(
    const PublicKey& their_ratchet_key, const PrivateKey& our_ratchet_key) const {
  auto shared = our_ratchet_key.calculate_agreement(their_ratchet_key);
  if (!shared) return std::unexpected(SignalProtocolError::from(shared.error()));
  std::array<std::uint8_t, 64> out;
  // The agreement is the input keying material and the current root key is the salt, so the result
  // depends on the whole history of the root as well as on the new key pair.
  hkdf_fixed(*shared, ByteView(key), kRatchetInfo, out);
  crypto::secure_zero(*shared);
  RootKey root;
  ChainKey chain;
  std::memcpy(root.key.data(), out.data(), 32);
  std::memcpy(chain.key.data(), out.data() + 32, 32);
  crypto::secure_zero(out);
  return std::pair{root, chain};
}

}  // namespace oriel_signal::protocol::ratchet::keys
