// X3DH set-ups: the initiator and the responder derive the same chains, with and without a
// one-time pre-key, and the first whisper message of the initiator verifies on the
// responder's side.

#include "oriel_signal/protocol/ratchet/setup.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_signal::protocol::ratchet {
namespace {

// Copies exactly 32 bytes, so the field must be set and hold at least that many.
crypto::Key32 key32(const std::optional<std::vector<std::uint8_t>>& bytes) {
  crypto::Key32 k{};
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}
// Same copy for the other byte type used in the session structure, so that root and chain key
// fields are read alike.
crypto::Key32 key32(const std::optional<oriel_proto::SharedBytes>& bytes) {
  crypto::Key32 k{};
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}
PublicKey ratchet_public(const oriel_proto::SessionStructure::Chain& chain) {
  return *PublicKey::deserialize(*chain.sender_ratchet_key);
}

// Key material of both devices, kept for the lifetime of the object so that repeated set_up calls
// use the same keys. `random` comes first because the key pairs below are initialised from it.
struct Devices {
  crypto::OsRandom random;
  KeyPair alice_identity = KeyPair::generate(random);
  KeyPair alice_base = KeyPair::generate(random);
  KeyPair bob_identity = KeyPair::generate(random);
  KeyPair bob_signed_pre_key = KeyPair::generate(random);
  KeyPair bob_one_time = KeyPair::generate(random);

  std::pair<state::SessionState, state::SessionState> set_up(bool one_time) {
    // The signed pre-key is passed twice on each side: it also serves as the responder's first
    // ratchet key.
    AliceSignalProtocolParameters alice{bob_identity.public_key, bob_signed_pre_key.public_key,
                                        bob_signed_pre_key.public_key, alice_identity,
                                        alice_base, std::nullopt};
    BobSignalProtocolParameters bob{std::nullopt,        bob_identity,
                                    bob_signed_pre_key,  bob_signed_pre_key,
                                    alice_identity.public_key, alice_base.public_key};
    // Both sides must get the one-time key or neither, otherwise they would derive different
    // secrets.
    if (one_time) {
      alice.their_one_time_pre_key = bob_one_time.public_key;
      bob.our_one_time_pre_key_pair = bob_one_time;
    }
    // Only the initiator's set-up takes the random source; the responder's result follows from its
    // parameters.
    auto a = initialize_alice_session(alice, random);
    auto b = initialize_bob_session(bob);
    // An ASSERT macro cannot be used here, since it needs a function returning void.
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
  }
};

TEST(SessionSetupTest, BothSidesDeriveMatchingChains) {
  Devices d;
  // Keeps the responder's root from the pass without a one-time key for comparison with the second
  // pass.
  std::optional<crypto::Key32> first_root;
  for (bool one_time : {false, true}) {
    SCOPED_TRACE(one_time);
    auto [alice, bob] = d.set_up(one_time);
    EXPECT_EQ(alice.session_version(), 3u);
    EXPECT_EQ(bob.session_version(), 3u);
    EXPECT_EQ(*alice.structure().alice_base_key, *bob.structure().alice_base_key);
    // The initiator knows the responder's ratchet key from the start and can already receive. The
    // responder has no receiving chain until it sees the initiator's ratchet key.
    ASSERT_EQ(alice.structure().receiver_chains.size(), 1u);
    EXPECT_TRUE(bob.structure().receiver_chains.empty());
    // The initiator's receiving chain is the responder's sending chain.
    EXPECT_EQ(key32(alice.structure().receiver_chains[0].chain_key->key),
              bob.get_sender_chain_key()->key);
    EXPECT_EQ(ratchet_public(alice.structure().receiver_chains[0]), d.bob_signed_pre_key.public_key);
    // The responder's DH step on the initiator's ratchet key reproduces the initiator's
    // root and sending chain.
    const keys::RootKey bob_root{key32(bob.structure().root_key)};
    // The initiator is one DH step ahead, so the two stored roots are not compared directly. The
    // step returns the new root first and the new chain second.
    auto step = bob_root.create_chain(*alice.sender_ratchet_key(),
                                      d.bob_signed_pre_key.private_key);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->first.key, key32(alice.structure().root_key));
    EXPECT_EQ(step->second.key, alice.get_sender_chain_key()->key);
    if (first_root) {
      // The other inputs of the responder are the same in both passes, so a changed root shows
      // that the one-time key enters the secret.
      EXPECT_NE(*first_root, bob_root.key);
    }
    first_root = bob_root.key;
  }
}

TEST(SessionSetupTest, FirstMessageOfTheInitiatorDecryptsOnTheResponder) {
  Devices d;
  auto [alice, bob] = d.set_up(true);
  // Initiator: next message keys of its sending chain, encrypt, wrap.
  auto step = alice.get_sender_chain_key()->step_with_message_keys();
  const auto keys = step->first.generate_keys();
  const Bytes plaintext = {'h', 'i', ' ', 'b', 'o', 'b'};
  Bytes ciphertext;
  ASSERT_TRUE(crypto::aes_cbc::aes_256_cbc_encrypt_into(plaintext, keys.cipher_key, keys.iv,
                                                        ciphertext));
  // The MAC is bound to both identities, sender first, and verification below passes them in the
  // same order.
  auto message = SignalMessage::create(3, keys.mac_key, *alice.sender_ratchet_key(), keys.counter,
                                       0, ciphertext, *alice.local_identity_key(),
                                       d.bob_identity.public_key);
  ASSERT_TRUE(message.has_value());
  auto wire = PreKeySignalMessage::create(3, 0, 1, 2, d.alice_base.public_key,
                                          d.alice_identity.public_key, *message);

  // Responder: parse, DH step on the sender's ratchet key, derive the same message keys.
  auto parsed = PreKeySignalMessage::try_from(wire.serialized());
  ASSERT_TRUE(parsed.has_value());
  const keys::RootKey bob_root{key32(bob.structure().root_key)};
  // The ratchet key comes from the message, and the step on the responder's root opens the chain
  // the initiator sent on.
  auto receiving = bob_root.create_chain(parsed->message().sender_ratchet_key(),
                                         d.bob_signed_pre_key.private_key);
  auto their = receiving->second.step_with_message_keys()->first.generate_keys();
  // The sender's identity is the one carried in the outer message, so this also checks that it
  // survived serialization.
  EXPECT_TRUE(*parsed->message().verify_mac(parsed->identity_key(), d.bob_identity.public_key,
                                            their.mac_key));
  Bytes decrypted;
  ASSERT_TRUE(crypto::aes_cbc::aes_256_cbc_decrypt_into(parsed->message().ciphertext(),
                                                        their.cipher_key, their.iv, decrypted));
  EXPECT_EQ(decrypted, plaintext);
}

}  // namespace
}  // namespace oriel_signal::protocol::ratchet
