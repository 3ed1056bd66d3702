// Two in-process parties: a session from a pre-key bundle, messages both ways with DH
// ratchet steps, out-of-order delivery, archived states, and refused messages that leave
// the stored record unchanged.

#include <gtest/gtest.h>

#include <map>

#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/ratchet/setup.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_core/text/hex.hpp"
#include "run_awaitable.hpp"
#include "session_store_doubles.hpp"

namespace oriel_signal::protocol::session_exchange_test {
namespace {

using testing::run;
using Kind = SignalProtocolError::Kind;

// The identity is generated from the random source and then handed to the identity store, so these
// members must keep their order.
struct Party {
  crypto::OsRandom random;
  KeyPair identity = KeyPair::generate(random);
  testing::MemorySessionStore sessions;
  testing::MemoryIdentityStore identities{identity};
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Parses the serialized bytes again and, for a pre-key message, returns the inner message. The
// result is a value, so it outlives the temporary it is taken from.
SignalMessage whisper_of(const CiphertextMessage& message) {
  if (const auto* pre_key = std::get_if<PreKeySignalMessage>(&message)) {
    return PreKeySignalMessage::try_from(pre_key->serialized())->message();
  }
  return *SignalMessage::try_from(std::get<SignalMessage>(message).serialized());
}

// Joins two parties without going through the pre-key stores: set_up installs matching states on
// both sides, send encrypts from one record, and receive decrypts against the other.
struct Pair {
  Party alice, bob;
  ProtocolAddress alice_address{"alice", DeviceId{1}};
  ProtocolAddress bob_address{"15550001111", DeviceId{2}};

  // Alice sets up from Bob's bundle (with or without a one-time pre-key); Bob builds the
  // responder state from what the pre-key message carries.
  void set_up(bool one_time) {
    const KeyPair signed_pre_key = KeyPair::generate(bob.random);
    // Generated in both cases, but it enters the parameters only when one_time is set.
    const KeyPair one_time_key = KeyPair::generate(bob.random);
    const KeyPair base = KeyPair::generate(alice.random);
    ratchet::AliceSignalProtocolParameters a{bob.identity.public_key, signed_pre_key.public_key,
                                             signed_pre_key.public_key, alice.identity, base,
                                             std::nullopt};
    ratchet::BobSignalProtocolParameters b{std::nullopt, bob.identity, signed_pre_key,
                                           signed_pre_key, alice.identity.public_key,
                                           base.public_key};
    // Both sides must get the one-time key or neither. With it on one side alone the derived
    // secrets would differ and the first message would fail its MAC.
    if (one_time) {
      a.their_one_time_pre_key = one_time_key.public_key;
      b.our_one_time_pre_key_pair = one_time_key;
    }
    auto alice_state = ratchet::initialize_alice_session(a, alice.random);
    // The ids 5 and 1 are just carried in the message here: receive unwraps the inner message, so
    // nothing looks them up.
    alice_state->set_unacknowledged_pre_key_message(one_time ? std::optional<std::uint32_t>(5)
                                                             : std::nullopt,
                                                    1, base.public_key);
    // Each record is filed under the address of the other party, which is the address later passed
    // to send and receive.
    install(alice.sessions, bob_address, std::move(*alice_state));
    install(bob.sessions, alice_address, std::move(*ratchet::initialize_bob_session(b)));
  }
  // An existing record is reused, not replaced. A second set_up therefore archives the current
  // state, which the archive and failure log tests depend on.
  static void install(testing::MemorySessionStore& sessions, const ProtocolAddress& peer, state::SessionState s) {
    auto found = sessions.records.find(std::string(peer.as_str()));
    if (found == sessions.records.end()) {
      found = sessions.records.emplace(std::string(peer.as_str()), state::SessionRecord::new_fresh())
                  .first;
    }
    found->second.promote_fresh_state(std::move(s));
  }

  // ASSERT macros need a function returning void, so a failure is reported through EXPECT with its
  // error text.
  CiphertextMessage send(Party& from, const ProtocolAddress& to, std::string_view plaintext) {
    auto message = run(session_cipher::message_encrypt(text(plaintext), to, from.sessions,
                                                       from.identities));
    EXPECT_TRUE(message.has_value()) << message.error().message();
    return std::move(*message);
  }
  // The local message is only borrowed by the decrypt input; run finishes before this function
  // returns, so the message outlives its use.
  Result<Bytes> receive(Party& at, const ProtocolAddress& from, const CiphertextMessage& m) {
    const SignalMessage message = whisper_of(m);
    return run(session_cipher::message_decrypt_signal_input(
        session_cipher::DecryptInput::borrowed(message), from, at.sessions, at.identities,
        at.random));
  }
};

TEST(SessionExchangeTest, MessagesBothWaysWithRatchetSteps) {
  for (bool one_time : {false, true}) {
    SCOPED_TRACE(one_time);
    Pair p;
    p.set_up(one_time);
    for (int round = 0; round < 4; ++round) {
      // Two messages per turn cover both cases: after a reply the first one brings a new ratchet
      // key, and the second continues the same chain.
      for (int i = 0; i < 2; ++i) {
        const std::string a = "a" + std::to_string(round) + std::to_string(i);
        auto message = p.send(p.alice, p.bob_address, a);
        // Until Bob answers, every message of Alice opens the session.
        EXPECT_EQ(std::holds_alternative<PreKeySignalMessage>(message), round == 0);
        EXPECT_EQ(*p.receive(p.bob, p.alice_address, message), text(a));
      }
      const std::string b = "b" + std::to_string(round);
      auto reply = p.send(p.bob, p.alice_address, b);
      ASSERT_TRUE(std::holds_alternative<SignalMessage>(reply));
      EXPECT_EQ(*p.receive(p.alice, p.bob_address, reply), text(b));
    }
    // Each reply brought a new ratchet key: Alice's state holds the newest chains (at most 5).
    const auto& alice_state = *p.alice.sessions.at(p.bob_address).session_state();
    // Four rounds give four replies and so four new chains; the fifth was there from the set-up.
    EXPECT_EQ(alice_state.structure().receiver_chains.size(), 5u);
    // Bob's first reply answered the session, so the pending pre-key entry must be gone, in line
    // with the plain messages seen from round 1 on.
    EXPECT_FALSE(alice_state.structure().pending_pre_key.has_value());
    EXPECT_LE(p.alice.sessions.at(p.bob_address).reserved_sender_chain_index(), 64u);
  }
}

TEST(SessionExchangeTest, OutOfOrderDuplicatesAndFutureLimit) {
  Pair p;
  p.set_up(false);
  std::vector<CiphertextMessage> sent;
  // All five are encrypted before any is delivered, so they share one sending chain with counters
  // 0 to 4.
  for (int i = 0; i < 5; ++i) sent.push_back(p.send(p.alice, p.bob_address, "m" + std::to_string(i)));
  // Delivering 4 first moves Bob's chain past 0 to 3, so the keys skipped on the way must be kept
  // until those messages arrive.
  for (int i : {4, 1, 0, 3, 2}) {
    auto plaintext = p.receive(p.bob, p.alice_address, sent[i]);
    ASSERT_TRUE(plaintext.has_value()) << i << ": " << plaintext.error().message();
    EXPECT_EQ(*plaintext, text("m" + std::to_string(i)));
  }
  const Bytes before = p.bob.sessions.bytes(p.alice_address);
  auto duplicate = p.receive(p.bob, p.alice_address, sent[1]);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), Kind::DuplicatedMessage);
  // The first value is Bob's chain index, 5 after counter 4 was read; the second is the refused
  // counter 1. Its key was spent on the first delivery.
  EXPECT_EQ(duplicate.error().first(), 5u);
  EXPECT_EQ(duplicate.error().second(), 1u);
  EXPECT_EQ(p.bob.sessions.bytes(p.alice_address), before);

  // A gap of 2001 is refused and changes nothing; exactly 2000 is accepted.
  auto& alice_state = *p.alice.sessions.at(p.bob_address).session_state_mut();
  // A copy of Alice's chain key at index 5, kept so that her chain can be wound back after the
  // refused message.
  const auto at_five = *alice_state.get_sender_chain_key();
  ASSERT_TRUE(alice_state.fast_forward_sender_chain(5 + 1000).has_value());
  // The targets are absolute indexes. Alice now stands at 2006, so the next message carries
  // counter 2006, which is 2001 ahead of Bob's index 5.
  ASSERT_TRUE(alice_state.fast_forward_sender_chain(5 + 2001).has_value());
  auto too_far = p.receive(p.bob, p.alice_address, p.send(p.alice, p.bob_address, "late"));
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().kind(), Kind::InvalidMessage);
  EXPECT_EQ(p.bob.sessions.bytes(p.alice_address), before);
  // Fetched again because the send in between updated the stored record, so the earlier reference
  // is not relied on.
  auto& back = *p.alice.sessions.at(p.bob_address).session_state_mut();
  ASSERT_TRUE(back.set_sender_chain_key(at_five).has_value());
  // Winding back works because Bob's refusal left his chain at 5. From there counter 2005 is a gap
  // of exactly 2000, the largest that is accepted.
  ASSERT_TRUE(back.fast_forward_sender_chain(5 + 2000).has_value());
  EXPECT_TRUE(p.receive(p.bob, p.alice_address, p.send(p.alice, p.bob_address, "edge")).has_value());
}

TEST(SessionExchangeTest, ForgedAndWrongVersionMessagesLeaveTheRecordUnchanged) {
  Pair p;
  p.set_up(true);
  // One accepted message first, so the altered ones meet a state that already has a receiver
  // chain.
  ASSERT_TRUE(p.receive(p.bob, p.alice_address, p.send(p.alice, p.bob_address, "hello")).has_value());
  const SignalMessage good = whisper_of(p.send(p.alice, p.bob_address, "second"));
  const Bytes before = p.bob.sessions.bytes(p.alice_address);

  Bytes forged(good.serialized().begin(), good.serialized().end());
  // The message ends in an 8-byte MAC, and "second" pads to a 16-byte ciphertext just before it.
  // The 20th byte from the end therefore lies in the ciphertext, and the MAC no longer matches.
  forged[forged.size() - 20] ^= 0x01;  // inside the ciphertext
  Bytes bad_mac(good.serialized().begin(), good.serialized().end());
  bad_mac.back() ^= 0x80;
  Bytes version4(good.serialized().begin(), good.serialized().end());
  // The high half of the first byte is the message version, so 0x43 claims version 4.
  version4[0] = 0x43;
  struct Case {
    const char* name;
    Bytes input;
    Kind kind;
  };
  for (const auto& c : {Case{"ciphertext bit", forged, Kind::BadMac},
                        Case{"mac bit", bad_mac, Kind::BadMac},
                        Case{"version 4", version4, Kind::InvalidMessage}}) {
    SCOPED_TRACE(c.name);
    auto message = SignalMessage::try_from(SharedBytes(c.input));
    // Parsing has to accept all three inputs; the refusal under test belongs to decryption, not to
    // the parser.
    ASSERT_TRUE(message.has_value());
    auto result = run(session_cipher::message_decrypt_signal_input(
                                                             session_cipher::DecryptInput::borrowed(*message), p.alice_address,
                                                             p.bob.sessions, p.bob.identities,
                                                             p.bob.random));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(p.bob.sessions.bytes(p.alice_address), before);
  }
  // The untouched message still decrypts after three failures, which shows that none of them spent
  // its message key.
  auto ok = run(session_cipher::message_decrypt_signal_input(session_cipher::DecryptInput::borrowed(good), p.alice_address, p.bob.sessions,
                                                       p.bob.identities, p.bob.random));
  EXPECT_EQ(*ok, text("second"));
}

TEST(SessionExchangeTest, ArchivedStateDecryptsAfterTheSameTrustCheck) {
  Pair p;
  p.set_up(false);
  ASSERT_TRUE(p.receive(p.bob, p.alice_address, p.send(p.alice, p.bob_address, "one")).has_value());
  // Encrypted in the first session but held back, so it reaches Bob when that session is already
  // archived.
  const CiphertextMessage old_session = p.send(p.alice, p.bob_address, "old");

  // Alice starts over (a new bundle); Bob's record now has the new state current.
  p.set_up(false);
  ASSERT_TRUE(p.receive(p.bob, p.alice_address, p.send(p.alice, p.bob_address, "new")).has_value());
  // The second set_up moved the first state to the archive and did not drop it; without it the
  // held message could not be read.
  EXPECT_EQ(p.bob.sessions.at(p.alice_address).previous_session_count(), 1u);

  const Bytes before = p.bob.sessions.bytes(p.alice_address);
  // The current state cannot read this message, so the trust check must also guard the archived
  // one. A refusal may not promote that state or spend its key, because the same message is sent
  // in again below.
  p.bob.identities.trusted = false;
  auto refused = p.receive(p.bob, p.alice_address, old_session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::UntrustedIdentity);
  EXPECT_EQ(p.bob.sessions.bytes(p.alice_address), before);

  p.bob.identities.trusted = true;
  auto plaintext = p.receive(p.bob, p.alice_address, old_session);
  ASSERT_TRUE(plaintext.has_value()) << plaintext.error().message();
  EXPECT_EQ(*plaintext, text("old"));
  // The archived state was promoted; the former current one is the newest archived state.
  EXPECT_EQ(p.bob.sessions.at(p.alice_address).previous_session_count(), 1u);
}

}  // namespace
}  // namespace oriel_signal::protocol::session_exchange_test

namespace oriel_signal::protocol::session_exchange_test {
namespace {

TEST(DecryptionFailureLogTest, CandidatesPairWithErrorsInOrder) {
  Pair p;
  p.set_up(false);
  // The message is encrypted but not delivered, so neither of Bob's states has built a receiver
  // chain; hence the two zeros in the expected text.
  const SignalMessage message = whisper_of(p.send(p.alice, p.bob_address, "x"));
  p.set_up(false);  // Bob: a second state, the first archived
  const auto& record = p.bob.sessions.at(p.alice_address);
  // One error is passed for two candidates. The first error goes with the current state as
  // candidate 0, and candidate 1 is listed with its chain count alone.
  auto summary = session_cipher::create_decryption_failure_log(
      p.alice_address, {SignalProtocolError::bad_mac(CiphertextMessageType::Whisper)}, record,
      message);
  // The address prints as name, dot and device id. The counter is 0 because this is the first
  // message of its chain.
  const std::string first_line = "Message from alice.1 failed to decrypt; sender ratchet public key " +
                                 oriel_core::text::hex_lower(message.sender_ratchet_key().public_key_bytes()) +
                                 " message counter 0";
  EXPECT_EQ(summary,
            first_line + "\nCandidate session 0 failed with 'MAC verification failed for Whisper message', had 0 receiver chains"
                         "\nCandidate session 1 had 0 receiver chains");

  // A fresh record holds no state at all, so the log has to say so in place of a candidate list.
  state::SessionRecord no_current = state::SessionRecord::new_fresh();
  EXPECT_EQ(session_cipher::create_decryption_failure_log(p.alice_address, {}, no_current, message),
            first_line + "\nNo current session");
}

}  // namespace
}  // namespace oriel_signal::protocol::session_exchange_test
