// Session encryption over in-memory stores: pre-key messages until the session is
// answered, chain advance and reservation on success, nothing changed on refusal.

#include "oriel_signal/protocol/session_cipher.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/ratchet/setup.hpp"
#include "run_awaitable.hpp"
#include "session_store_doubles.hpp"

namespace oriel_signal::protocol {
namespace {

using testing::MemoryIdentityStore;
using testing::MemorySessionStore;
using testing::run;
using Kind = SignalProtocolError::Kind;

// Copies exactly 32 bytes and does not look at the size of the view, so the caller must pass at
// least 32. It is used for the root key, which the state structure holds as plain bytes.
crypto::Key32 key32(crypto::ByteView bytes) {
  crypto::Key32 k{};
  std::memcpy(k.data(), bytes.data(), 32);
  return k;
}

// Member order matters here: the default initializers run from top to bottom, so the random source
// must come before the key pairs, and the pairs before the identity store and Bob's state that are
// built from them.
struct Session {
  crypto::OsRandom random;
  KeyPair alice_identity = KeyPair::generate(random);
  KeyPair alice_base = KeyPair::generate(random);
  KeyPair bob_identity = KeyPair::generate(random);
  KeyPair bob_signed_pre_key = KeyPair::generate(random);
  ProtocolAddress bob{"15551234567", DeviceId{1}};
  MemorySessionStore sessions;
  MemoryIdentityStore identities{alice_identity};
  // Built once and not advanced afterwards. Bob's signed pre-key pair fills two of the parameters,
  // and Alice's set-up below does the same with the public half, because both sides must derive
  // from the same keys.
  state::SessionState bob_state = *ratchet::initialize_bob_session(
      {std::nullopt, bob_identity, bob_signed_pre_key, bob_signed_pre_key,
       alice_identity.public_key, alice_base.public_key});

  Session() {
    auto alice = ratchet::initialize_alice_session(
        {bob_identity.public_key, bob_signed_pre_key.public_key, bob_signed_pre_key.public_key,
         alice_identity, alice_base, std::nullopt},
        random);
    // This pending entry is what makes message_encrypt return pre-key messages. The 9 is the
    // signed pre-key id that the first test reads back, and the empty optional stands for no
    // one-time pre-key.
    alice->set_unacknowledged_pre_key_message(std::nullopt, 9, alice_base.public_key);
    alice->set_local_registration_id(4321);
    state::SessionRecord record = state::SessionRecord::new_fresh();
    record.promote_fresh_state(std::move(*alice));
    sessions.records.insert_or_assign(std::string(bob.as_str()), std::move(record));
  }

  Result<CiphertextMessage> encrypt(std::string_view text) {
    return run(session_cipher::message_encrypt(Bytes(text.begin(), text.end()), bob, sessions,
                                               identities));
  }

  // The responder's side of one message of the initiator's first sending chain.
  Bytes bob_decrypts(const SignalMessage& message) {
    // Each call starts again from the untouched root key, so a message of the first chain decrypts
    // without the earlier ones having been seen.
    const ratchet::keys::RootKey root{key32(*bob_state.structure().root_key)};
    // The chain is then stepped until its index equals the counter. From index 0, a message with
    // counter 2 takes two steps, and the message keys are drawn at index 2.
    auto chain = root.create_chain(message.sender_ratchet_key(), bob_signed_pre_key.private_key)
                     ->second;
    while (chain.index < message.counter()) chain = chain.step_with_message_keys()->second;
    const auto keys = chain.step_with_message_keys()->first.generate_keys();
    // The sender's identity comes first and the receiver's second; swapping them would make the
    // MAC differ.
    EXPECT_TRUE(*message.verify_mac(alice_identity.public_key, bob_identity.public_key,
                                    keys.mac_key));
    Bytes plaintext;
    EXPECT_TRUE(crypto::aes_cbc::aes_256_cbc_decrypt_into(message.ciphertext(), keys.cipher_key,
                                                          keys.iv, plaintext));
    return plaintext;
  }
};

TEST(SessionEncryptTest, PreKeyMessagesAdvanceTheChainAndReserve) {
  Session s;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto result = s.encrypt("message " + std::to_string(i));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto* pre_key = std::get_if<PreKeySignalMessage>(&*result);
    ASSERT_NE(pre_key, nullptr);
    EXPECT_EQ(pre_key->registration_id(), 4321u);
    EXPECT_EQ(pre_key->signed_pre_key_id(), 9u);
    EXPECT_FALSE(pre_key->pre_key_id().has_value());
    EXPECT_EQ(pre_key->message().counter(), i);
    // Bob is given the message parsed from the serialized bytes, so the wire form is covered as
    // well as the object in memory.
    auto parsed = PreKeySignalMessage::try_from(pre_key->serialized());
    ASSERT_TRUE(parsed.has_value());
    const Bytes plaintext = s.bob_decrypts(parsed->message());
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), "message " + std::to_string(i));
  }
  const auto& record = s.sessions.records.at(std::string(s.bob.as_str()));
  // Counters 0, 1 and 2 were used, so the next index is 3, while the reserved index already stands
  // at 64.
  EXPECT_EQ(record.session_state()->get_sender_chain_key()->index, 3u);
  EXPECT_EQ(record.reserved_sender_chain_index(), 64u);
  EXPECT_TRUE(record.pre_wire_pending());
  EXPECT_EQ(s.identities.saved.count(std::string(s.bob.as_str())), 1u);
}

// Clearing the pending pre-key entry stands in for an answer from Bob: the same record then yields
// plain SignalMessage values.
TEST(SessionEncryptTest, AnsweredSessionSendsWhisperMessagesWithPaddedCiphertext) {
  Session s;
  s.sessions.records.at(std::string(s.bob.as_str()))
      .session_state_mut()
      ->clear_unacknowledged_pre_key_message();
  struct Case {
    std::size_t plaintext;
    std::size_t ciphertext;
  };
  // CBC padding adds 1 to 16 bytes, so a full block still grows: 0 becomes 16, 16 becomes 32, and
  // 100 gets 12 bytes to reach 112.
  for (const auto& c : {Case{0, 16}, Case{16, 32}, Case{100, 112}}) {
    auto result = s.encrypt(std::string(c.plaintext, 'p'));
    ASSERT_TRUE(result.has_value());
    auto* whisper = std::get_if<SignalMessage>(&*result);
    ASSERT_NE(whisper, nullptr);
    EXPECT_EQ(whisper->ciphertext().size(), c.ciphertext);
    EXPECT_EQ(s.bob_decrypts(*whisper).size(), c.plaintext);
  }
}

TEST(SessionEncryptTest, RefusalsLeaveTheRecordUnchanged) {
  Session s;
  const Bytes before = s.sessions.bytes(s.bob);

  s.identities.trusted = false;
  auto untrusted = s.encrypt("x");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), Kind::UntrustedIdentity);
  EXPECT_EQ(s.sessions.bytes(s.bob), before);
  // The refusal comes before the identity is saved, so an untrusted key does not get into the
  // identity store either.
  EXPECT_TRUE(s.identities.saved.empty());
  s.identities.trusted = true;

  auto& record = s.sessions.records.at(std::string(s.bob.as_str()));
  // With auto this is a copy; edits to pb reach the record only through set_session_state.
  auto pb = record.session_state()->structure();
  // The largest 32-bit index has no successor, so the chain could not advance after this message
  // and the call must refuse.
  pb.sender_chain->chain_key->index = 4294967295u;
  record.set_session_state(state::SessionState(pb));
  // A new snapshot is needed because the edit above changed the record itself; only the refused
  // call has to leave it alone.
  const Bytes at_max = s.sessions.bytes(s.bob);
  auto overflow = s.encrypt("x");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), Kind::InvalidState);
  EXPECT_EQ(s.sessions.bytes(s.bob), at_max);

  pb.sender_chain.reset();
  record.set_session_state(state::SessionState(pb));
  auto no_chain = s.encrypt("x");
  EXPECT_EQ(no_chain.error().message(), "invalid session: missing sender chain");

  // An empty store has no record for Bob, which must be reported as a missing session and not as a
  // damaged one.
  MemorySessionStore empty;
  auto missing = run(session_cipher::message_encrypt(Bytes{1}, s.bob, empty, s.identities));
  EXPECT_EQ(missing.error().kind(), Kind::SessionNotFound);
}

}  // namespace
}  // namespace oriel_signal::protocol

#include "../src/protocol/encryption_buffer.hpp"

namespace oriel_signal::protocol {
namespace {

TEST(EncryptionBufferTest, TrimsOnlyOnEveryHundredthUse) {
  struct Case {
    const char* name;
    std::uint64_t uses_before;
    std::size_t capacity;
    bool empty;
    std::size_t capacity_after;  // 0: unchanged
  };
  // The call under test counts as a use, so uses_before 99 makes it the 100th. Off the hundredth
  // nothing shrinks, even at 20000. On it, 20000 is cut to 1024 although filled, 4096 only when
  // empty, and 2048 stays.
  for (const auto& c : {Case{"99th use, oversized", 98, 20000, true, 0},
                        Case{"100th use, oversized", 99, 20000, false, 1024},
                        Case{"200th use, empty 4096", 199, 4096, true, 1024},
                        Case{"200th use, filled 4096", 199, 4096, false, 0},
                        Case{"100th use, empty 2048", 99, 2048, true, 0}}) {
    SCOPED_TRACE(c.name);
    detail::EncryptionBuffer buffer;
    buffer.bytes.reserve(c.capacity);
    if (!c.empty) buffer.bytes.push_back(1);
    // Read after the reserve because reserve may allocate more than was asked; the unchanged cases
    // compare with the real capacity.
    const std::size_t before = buffer.bytes.capacity();
    buffer.uses = c.uses_before;
    const Bytes& got = buffer.get_buffer();
    EXPECT_EQ(got.capacity(), c.capacity_after ? c.capacity_after : before);
    // A trimmed buffer must also come back empty, including the case where one byte had been
    // pushed.
    if (c.capacity_after) {
      EXPECT_TRUE(got.empty());
    }
  }
}

}  // namespace
}  // namespace oriel_signal::protocol
