// The group cipher between an own sender chain and a member's copy of it.

#include "oriel_signal/protocol/group_cipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "run_awaitable.hpp"
#include "sender_key_store_double.hpp"

namespace oriel_signal::protocol {
namespace {

using testing::run;
using Kind = SignalProtocolError::Kind;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A sender with its own record and one member that processed its distribution message.
struct Group {
  // Sender and member have separate stores, so the member knows only what the distribution message
  // carried. Both records are filed under the same name.
  crypto::OsRandom random;
  testing::MemorySenderKeyStore sender_store;
  testing::MemorySenderKeyStore member_store;
  SenderKeyName name = SenderKeyName::from_parts("123-456@g.us", "alice.0:1");

  Group() {
    // Creating the message also creates the sender's record in sender_store, so this has to happen
    // before the first encrypt.
    auto skdm = run(create_sender_key_distribution_message(sender_store, name, random));
    EXPECT_TRUE(skdm.has_value());
    // The message goes through its serialized bytes and the parser, as it would on the wire.
    // EXPECT is used here because the ASSERT macros return from the function and cannot be used in
    // a constructor.
    auto parsed = SenderKeyDistributionMessage::try_from(skdm->serialized());
    EXPECT_TRUE(parsed.has_value());
    EXPECT_TRUE(run(process_sender_key_distribution_message(name, *parsed, member_store)));
  }
  Bytes encrypt(std::string_view plaintext) {
    // Each call moves the sender chain on by one, so the order of encrypt calls fixes the
    // iteration of each message, starting at 0.
    auto message = run(group_encrypt(sender_store, name, text(plaintext), random));
    EXPECT_TRUE(message.has_value());
    return message->serialized();
  }
  // The result is handed back unchecked so that tests can look at the error as well as the
  // plaintext.
  ProtocolResult<Bytes> decrypt(const Bytes& bytes) {
    return run(group_decrypt(bytes, member_store, name));
  }
  // The reference points into the stored record, so ask for it again after a decrypt and do not
  // hold on to it. at() throws if the member has no record under this name.
  const SenderKeyState& member_state() {
    return member_store.records.at(name.as_str()).states().front();
  }
};

TEST(GroupCipherTest, InOrderMessagesDecryptWithoutSkippedKeys) {
  Group g;
  // The lengths 0, 11 and 16 cover an empty, a partial and a full block. CBC padding adds a whole
  // block to the last, so 16 bytes become 32.
  for (std::string_view plaintext : {std::string_view(""), std::string_view("hello group"), std::string_view("0123456789abcdef")}) {
    auto decrypted = g.decrypt(g.encrypt(plaintext));
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().message();
    EXPECT_EQ(*decrypted, text(plaintext));
  }
  // The chain holds the next iteration to use, so it stands at 3 after messages 0, 1 and 2.
  EXPECT_EQ(g.member_state().sender_chain_key()->iteration, 3u);
  EXPECT_TRUE(g.member_state().message_keys().empty());
  // The own record carries a reservation past the last iteration used.
  EXPECT_EQ(g.sender_store.records.at(g.name.as_str()).reserved_iteration(), 64u);
}

TEST(GroupCipherTest, OutOfOrderDeliveryAndDuplicates) {
  Group g;
  std::vector<Bytes> messages;
  for (int i = 0; i < 4; ++i) messages.push_back(g.encrypt("m" + std::to_string(i)));
  // Decrypting iteration 3 first makes the member derive the keys for 0, 1 and 2 on the way and
  // store them, since the chain cannot step back.
  ASSERT_TRUE(g.decrypt(messages[3]).has_value());
  EXPECT_EQ(g.member_state().message_keys().size(), 3u);
  for (int i : {1, 0, 2}) {
    auto decrypted = g.decrypt(messages[i]);
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(*decrypted, text("m" + std::to_string(i)));
  }
  // Message 0 used up a stored key and message 3 used the chain directly, so both routes to a
  // duplicate are covered. The error carries the chain's iteration, 4, and then the message's own.
  for (int i : {0, 3}) {
    auto again = g.decrypt(messages[i]);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), Kind::DuplicatedMessage);
    EXPECT_EQ(again.error().first(), 4u);
    EXPECT_EQ(again.error().second(), static_cast<std::uint32_t>(i));
  }
}

TEST(GroupCipherTest, FutureLimitAndSkippedKeyTrim) {
  // Direct use of get_sender_key on a chain at iteration 0.
  crypto::OsRandom random;
  const KeyPair signing = KeyPair::generate(random);
  crypto::Key32 chain{};
  auto state = SenderKeyState::create(1, 0, chain, signing.public_key, {});
  ASSERT_TRUE(state.has_value());

  // From iteration 0 a jump of 2000 is the largest accepted. The refusal must come before any
  // stepping, which the untouched chain and empty key list below confirm.
  auto too_far = get_sender_key(*state, 2001);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(),
            "invalid SenderKey message: message from too far into the future");
  EXPECT_EQ(state->sender_chain_key()->iteration, 0u);
  EXPECT_TRUE(state->message_keys().empty());

  // This stores the keys for 0 to 1999, returns the one for 2000 and leaves the chain at 2001.
  ASSERT_TRUE(get_sender_key(*state, 2000).has_value());
  EXPECT_EQ(state->message_keys().size(), 2000u);
  // The jump from 2001 to 2052 skips 51 more keys, 2001 to 2051, for 2051 in total. The oldest 51
  // are dropped to get back to 2000.
  ASSERT_TRUE(get_sender_key(*state, 2052).has_value());
  std::vector<std::uint32_t> kept;
  for (const auto& key : state->message_keys()) kept.push_back(key.iteration);
  // Of the first batch the iterations 51 to 1999 survive, which is 1949 keys; the 51 new ones
  // follow in order.
  std::vector<std::uint32_t> expected(1949);
  std::iota(expected.begin(), expected.end(), 51u);
  for (std::uint32_t i = 2001; i <= 2051; ++i) expected.push_back(i);
  EXPECT_EQ(kept, expected);
}

TEST(GroupCipherTest, RefusedMessagesLeaveTheStoredRecordUnchanged) {
  Group g;
  const Bytes good = g.encrypt("secret");
  // The serialized record is the reference for the loop below: a refused message must not use up a
  // key or advance the stored chain.
  const Bytes before =
      g.member_store.records.at(g.name.as_str()).serialize_for_store(std::nullopt);

  Bytes forged = good;
  forged[forged.size() - 70] ^= 0x01;  // inside the ciphertext, under the signature
  Bytes wrong_chain = good;
  // The flipped bit changes the chain id. It also breaks the signature, so getting
  // NoSenderKeyState shows that the state is looked up before the signature is checked.
  wrong_chain[2] ^= 0x01;
  struct Case {
    const char* name;
    Bytes input;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"forged signature", forged, Kind::SignatureValidationFailed},
      {"truncated", Bytes(good.begin(), good.begin() + 60), Kind::CiphertextMessageTooShort},
      {"unknown chain", wrong_chain, Kind::NoSenderKeyState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = g.decrypt(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(g.member_store.records.at(g.name.as_str()).serialize_for_store(std::nullopt), before);
  }
  auto unknown = g.decrypt(wrong_chain);
  EXPECT_NE(unknown.error().message().find("(known chain IDs: ["), std::string::npos);
  // The untouched message still decrypts, so the refused variants did not consume the key for its
  // iteration.
  EXPECT_EQ(*g.decrypt(good), text("secret"));

  testing::MemorySenderKeyStore empty;
  auto none = run(group_decrypt(good, empty, g.name));
  EXPECT_EQ(none.error().message(),
            "no sender key state: no sender key record for group 123-456@g.us sender alice.0:1");
}

TEST(GroupCipherTest, BadPaddingIsDecryptionFailed) {
  // A message signed by the right key over a ciphertext whose last block decrypts to a
  // zero final byte, which is never valid CBC padding: the first block of the encryption
  // of sixteen zero bytes under the message key of iteration 0.
  Group g;
  const auto& own = g.sender_store.records.at(g.name.as_str()).states().front();
  // The state is const here, so stepping returns the message key for iteration 0 without moving
  // the sender's stored chain.
  auto keys = own.sender_chain_key()->step_with_message_key();
  ASSERT_TRUE(keys.has_value());
  const auto& key = keys->first;
  Bytes ciphertext;
  ASSERT_TRUE(crypto::aes_cbc::aes_256_cbc_encrypt_into(Bytes(16, 0), key.cipher_key, key.iv,
                                                        ciphertext));
  // Sixteen zero bytes encrypt to 32 bytes, the data block and a padding block. Cutting off the
  // second leaves a ciphertext that decrypts to zeros, while valid padding ends in a byte from 1
  // to 16.
  ciphertext.resize(16);
  // The real chain id, iteration and signing key get the message past the lookup and signature
  // checks, so the padding is what fails.
  auto message = SenderKeyMessage::create(3, own.chain_id_or_zero(), 0, ciphertext, g.random,
                                          *own.signing_key_private());
  ASSERT_TRUE(message.has_value());
  auto result = g.decrypt(message->serialized());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::InvalidMessage);
  EXPECT_EQ(result.error().static_text(), "decryption failed");
}

TEST(GroupCipherTest, DistributionMessageOfStoredRecordAndBufferRelease) {
  Group g;
  // The record already exists, so this call takes the path that describes a stored chain. An empty
  // record has no state to describe and gives an error.
  auto again = run(create_sender_key_distribution_message(g.sender_store, g.name, g.random));
  ASSERT_TRUE(again.has_value());
  EXPECT_LT(again->chain_id(), 1u << 31);
  EXPECT_EQ(build_skdm_from_record(SenderKeyRecord::new_empty()).error().kind(),
            Kind::InvalidSenderKeySession);

  const std::string big(20000, 'x');
  auto decrypted = g.decrypt(g.encrypt(big));
  ASSERT_TRUE(decrypted.has_value());
  EXPECT_EQ(decrypted->size(), big.size());
  // The large message must not leave the shared encryption buffer enlarged: its capacity has to be
  // back at the initial size.
  EXPECT_EQ(group_cipher::encryption_buffer().bytes().capacity(), CryptoBuffer::kInitialCapacity);
}

}  // namespace
}  // namespace oriel_signal::protocol
