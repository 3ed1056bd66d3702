/*
 * Builds the first session state for either side of a pairwise conversation. Each initializer
 * collects key agreements in a SecretInput, derives a root and a chain key from them, and places
 * that chain where the other side expects it. Both sides must add matching agreements in the same
 * order, and must agree on whether a one-time pre-key takes part, or they derive different keys.
 */
#include "oriel_signal/protocol/ratchet/setup.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_signal::protocol::ratchet {
namespace {

constexpr std::string_view kSetupInfo = "WhisperText";
constexpr std::uint8_t kSessionVersion = 3;

// The discontinuity prefix and up to four agreements.
class SecretInput {
 public:
  // Filling everything with 0xFF also writes the 32-byte prefix, which is why length_ starts at
  // 32.
  SecretInput() { bytes_.fill(0xFF); }
  ~SecretInput() { crypto::secure_zero(bytes_); }
  // Appends one 32-byte agreement. The array holds 32 + 4 * 32 = 160 bytes and there is no bounds
  // check, so at most four calls may succeed per object. A failed agreement leaves the length as
  // it was.
  std::expected<void, SignalProtocolError> add(const PrivateKey& ours, const PublicKey& theirs) {
    auto shared = ours.calculate_agreement(theirs);
    if (!shared) return std::unexpected(SignalProtocolError::from(shared.error()));
    std::memcpy(bytes_.data() + length_, shared->data(), 32);
    crypto::secure_zero(*shared);
    length_ += 32;
    return {};
  }
  // Covers only what has been added: 128 bytes after three agreements, 160 after four. The view
  // points into this object, which wipes its bytes on destruction.
  crypto::ByteView view() const { return crypto::ByteView(bytes_.data(), length_); }

 private:
  std::array<std::uint8_t, 160> bytes_;
  std::size_t length_ = 32;
};

}  // namespace

std::pair<keys::RootKey, keys::ChainKey> derive_keys(crypto::ByteView secret_input) {
  std::array<std::uint8_t, 64> out;
  if (!crypto::hkdf_sha256_into(
          secret_input, std::nullopt,
          crypto::ByteView(reinterpret_cast<const std::uint8_t*>(kSetupInfo.data()),
                           kSetupInfo.size()),
          out)) {
    throw std::logic_error("fixed-length HKDF expansion failed");
  }
  keys::RootKey root;
  keys::ChainKey chain;
  std::memcpy(root.key.data(), out.data(), 32);
  std::memcpy(chain.key.data(), out.data() + 32, 32);
  crypto::secure_zero(out);
  return {root, chain};
}

// The derived chain becomes the receiving chain for the peer's ratchet key. A further root step
// with a fresh ratchet key pair gives the sending chain, and the session keeps the root from that
// step.
std::expected<state::SessionState, SignalProtocolError> initialize_alice_session(
    const AliceSignalProtocolParameters& p, RandomSource& rng) {
  const KeyPair sending_ratchet = KeyPair::generate(rng);
  SecretInput secrets;
  const PrivateKey& base = p.our_base_key_pair.private_key;
  // The braced list is evaluated left to right, so all three agreements are appended in this order
  // before the loop looks at the first result.
  for (auto step : {secrets.add(p.our_identity_key_pair.private_key, p.their_signed_pre_key),
                    secrets.add(base, p.their_identity_key),
                    secrets.add(base, p.their_signed_pre_key)}) {
    if (!step) return std::unexpected(step.error());
  }
  if (p.their_one_time_pre_key) {
    if (auto step = secrets.add(base, *p.their_one_time_pre_key); !step) {
      return std::unexpected(step.error());
    }
  }
  const auto [root, chain] = derive_keys(secrets.view());
  auto sending = root.create_chain(p.their_ratchet_key, sending_ratchet.private_key);
  if (!sending) return std::unexpected(sending.error());
  state::SessionState session = state::SessionState::create(
      kSessionVersion, p.our_identity_key_pair.public_key, p.their_identity_key,
      sending->first.key, p.our_base_key_pair.public_key);
  session.add_receiver_chain(p.their_ratchet_key, chain);
  session.set_sender_chain(sending_ratchet, sending->second);
  return session;
}

// Mirrors the agreements above with the private and public halves swapped. The derived chain
// becomes the sending chain here, matching the receiving chain on the other side, and the root is
// stored without a further step.
std::expected<state::SessionState, SignalProtocolError> initialize_bob_session(
    const BobSignalProtocolParameters& p) {
  SecretInput secrets;
  const PrivateKey& signed_pre_key = p.our_signed_pre_key_pair.private_key;
  for (auto step : {secrets.add(signed_pre_key, p.their_identity_key),
                    secrets.add(p.our_identity_key_pair.private_key, p.their_base_key),
                    secrets.add(signed_pre_key, p.their_base_key)}) {
    if (!step) return std::unexpected(step.error());
  }
  if (p.our_one_time_pre_key_pair) {
    if (auto step = secrets.add(p.our_one_time_pre_key_pair->private_key, p.their_base_key);
        !step) {
      return std::unexpected(step.error());
    }
  }
  const auto [root, chain] = derive_keys(secrets.view());
  state::SessionState session =
      state::SessionState::create(kSessionVersion, p.our_identity_key_pair.public_key,
                                  p.their_identity_key, root.key, p.their_base_key);
  session.set_sender_chain(p.our_ratchet_key_pair, chain);
  return session;
}

}  // namespace oriel_signal::protocol::ratchet
