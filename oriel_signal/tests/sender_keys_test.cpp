// Sender-key states and records: adding chains, limits, stored bytes and the reservation.

#include "oriel_signal/protocol/sender_keys.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_signal::protocol {
namespace {

using local_field::StoreIncarnation;

crypto::Key32 filled(std::uint8_t b) {
  crypto::Key32 k;
  k.fill(b);
  return k;
}

// The random source must stay the first member, because members are initialized in declaration
// order and both key pairs draw from it. The second pair serves as a signing key that differs from
// the first.
struct Fixture {
  crypto::OsRandom random;
  KeyPair signing = KeyPair::generate(random);
  KeyPair other = KeyPair::generate(random);
};

// A record holds at most five states with the newest in front, so adding ids 1 to 6 pushes out 1
// and leaves 6, 5, 4, 3, 2.
TEST(SenderKeyRecordTest, SixthStateDropsTheOldest) {
  Fixture f;
  SenderKeyRecord record = SenderKeyRecord::new_empty();
  for (std::uint32_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(record.add_sender_key_state(3, id, 0, filled(1), f.signing.public_key, {}));
  }
  EXPECT_EQ(record.chain_ids_for_logging(), (std::vector<std::uint32_t>{6, 5, 4, 3, 2}));
}

TEST(SenderKeyRecordTest, SameChainAndKeyMovesTheStoredStateToTheFrontUnchanged) {
  Fixture f;
  SenderKeyRecord record = SenderKeyRecord::new_empty();
  ASSERT_TRUE(record.add_sender_key_state(3, 7, 10, filled(1), f.signing.public_key, {}));
  ASSERT_TRUE(record.add_sender_key_state(3, 8, 0, filled(2), f.signing.public_key, {}));
  // Chain 7 with the same signing key is already stored at iteration 10, so the new iteration 99
  // and the new chain key are ignored and the state just moves to the front. Taking the new values
  // would throw away the chain's progress.
  ASSERT_TRUE(record.add_sender_key_state(3, 7, 99, filled(3), f.signing.public_key, {}));
  EXPECT_EQ(record.chain_ids_for_logging(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(record.states().front().sender_chain_key()->iteration, 10u);
  EXPECT_EQ(record.states().front().sender_chain_key()->key, filled(1));

  // Same chain id, another signing key: the old chain goes, the new one takes its place.
  ASSERT_TRUE(record.add_sender_key_state(3, 7, 5, filled(4), f.other.public_key, {}));
  EXPECT_EQ(record.chain_ids_for_logging(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(record.states().front().sender_chain_key()->iteration, 5u);

  // A chain key must have 32 bytes; 31 are refused with an error before a state is built from
  // them.
  auto bad = record.add_sender_key_state(3, 9, 0, Bytes(31, 1), f.signing.public_key, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SignalProtocolError::Kind::InvalidProtobufEncoding);
}

TEST(SenderKeyStateTest, FastForwardLimitAndChainOverflow) {
  Fixture f;
  // 2000 steps are the furthest allowed jump and 2001 is refused. Each chain starts at 0, so the
  // distance and the target iteration are the same number here.
  for (auto [gap, ok] : {std::pair{2000u, true}, std::pair{2001u, false}}) {
    auto state = SenderKeyState::create(1, 0, filled(1), f.signing.public_key, {});
    auto reference = state->sender_chain_key()->key;
    auto result = state->fast_forward_sender_chain(gap);
    EXPECT_EQ(result.has_value(), ok);
    if (ok) {
      EXPECT_EQ(state->sender_chain_key()->iteration, gap);
      EXPECT_NE(state->sender_chain_key()->key, reference);
    } else {
      EXPECT_EQ(result.error().text(), "reserved sender-key iteration implausibly far ahead");
      // The refused jump leaves the chain where it was, not part of the way along.
      EXPECT_EQ(state->sender_chain_key()->iteration, 0u);
    }
  }
  // One step from 4294967294 reaches the largest 32-bit iteration, and the next one must fail,
  // since wrapping to 0 would repeat iterations.
  auto almost = SenderChainKey{filled(2), 4294967294u}.step_with_message_key();
  ASSERT_TRUE(almost.has_value());
  EXPECT_EQ(almost->second.iteration, 4294967295u);
  auto last = almost->second.step_with_message_key();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().operation(), "sender_chain_key_step");
  EXPECT_EQ(last.error().text(), "Sender chain is too long");
}

// The protobuf is filled in bit by bit, so each accessor meets in turn no signing key at all, a
// signing key without bytes, and bytes it cannot use. Each situation has its own text, and
// building the state from such data does not fail by itself.
TEST(SenderKeyStateTest, KeyAccessorTexts) {
  oriel_proto::SenderKeyStateStructure pb;
  EXPECT_EQ(SenderKeyState::from_protobuf(pb).signing_key_private().error().text,
            "missing signing key");
  pb.sender_signing_key.emplace();
  EXPECT_EQ(SenderKeyState::from_protobuf(pb).signing_key_private().error().text,
            "missing private key bytes");
  EXPECT_EQ(SenderKeyState::from_protobuf(pb).signing_key_verifier().error().text,
            "missing public key bytes");
  pb.sender_signing_key->private_key = oriel_proto::SharedBytes(Bytes(31, 1));
  // 33 bytes is the right length for a typed key, but the leading 6 is not the accepted type 5.
  pb.sender_signing_key->public_key = oriel_proto::SharedBytes(Bytes(33, 6));
  EXPECT_EQ(SenderKeyState::from_protobuf(pb).signing_key_private().error().text,
            "invalid private signing key");
  EXPECT_EQ(SenderKeyState::from_protobuf(pb).signing_key_verifier().error().text,
            "invalid public signing key");
  // A stored state without chain id answers to chain id 0.
  oriel_proto::SenderKeyRecordStructure stored;
  // The state still has its unusable signing keys, and the record loads all the same; such keys
  // come to light when an accessor asks for them.
  stored.sender_key_states.push_back(pb);
  auto record = SenderKeyRecord::deserialize_for_store(oriel_proto::encode(stored), std::nullopt);
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->sender_key_state_for_chain_id(0), nullptr);
  EXPECT_EQ(record->sender_key_state_for_chain_id(1), nullptr);
}

TEST(SenderKeyRecordTest, StoredBytesRoundTripByteForByte) {
  Fixture f;
  SenderKeyRecord record = SenderKeyRecord::new_empty();
  // This chain is stored with its private key and the next one without, so the round trip covers
  // both kinds of state.
  ASSERT_TRUE(record.add_sender_key_state(3, 11, 4, filled(1), f.signing.public_key,
                                          f.signing.private_key));
  ASSERT_TRUE(record.add_sender_key_state(3, 12, 0, filled(2), f.other.public_key, {}));
  // Adds a kept message key, so the stored bytes also contain one of those.
  record.sender_key_state_mut().value()->add_sender_message_key({filled(9), 2});
  const Bytes bytes = record.serialize_for_store(std::nullopt);
  auto loaded = SenderKeyRecord::deserialize_for_store(bytes, std::nullopt);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->serialize_for_store(std::nullopt), bytes);
  EXPECT_EQ(loaded->chain_ids_for_logging(), (std::vector<std::uint32_t>{12, 11}));
  // Chain 12 was added last and is in front, so index 1 is chain 11, the one whose private key
  // must survive.
  EXPECT_TRUE(loaded->states()[1].signing_key_private().has_value());
}

TEST(SenderKeyRecordTest, ReservationAndIncarnation) {
  Fixture f;
  // The two incarnations differ in their first byte alone, so a comparison that skipped any part
  // of the value's start would take one for the other.
  const StoreIncarnation run_a = testing::array_from_hex<16>("000102030405060708090a0b0c0d0e0f");
  const StoreIncarnation run_b = testing::array_from_hex<16>("ff0102030405060708090a0b0c0d0e0f");
  SenderKeyRecord record = SenderKeyRecord::new_empty();
  ASSERT_TRUE(record.add_sender_key_state(3, 1, 0, filled(1), f.signing.public_key, {}));

  // Without a reservation nothing local is written, even with an incarnation.
  EXPECT_EQ(record.serialize_for_store(run_a), record.serialize_for_store(std::nullopt));

  // 100 is 36 + 64, so the reservation reaches beyond the iteration it was asked for.
  record.reserve_after(36);  // reserved iteration 100
  EXPECT_TRUE(record.pre_wire_pending());
  EXPECT_EQ(record.reserved_iteration(), 100u);
  const Bytes bytes = record.serialize_for_store(run_a);
  // The last 22 bytes are the local fields. The first 3 are the reservation: tag a0 06 is 800, or
  // (100 << 3) | 0, and 64 hex is 100. The other 19 are the incarnation: tag aa 06 is 810, or (101
  // << 3) | 2, then the length 10 hex, which is 16, and the 16 bytes.
  const Bytes tail(bytes.end() - 19 - 3, bytes.end());
  EXPECT_EQ(testing::to_hex(tail), "a00664aa0610000102030405060708090a0b0c0d0e0f");

  struct Case {
    std::optional<StoreIncarnation> expected;
    std::uint32_t iteration;
  };
  // With the matching incarnation the chain resumes at its stored iteration 0. With another one,
  // or none, it is moved ahead to the reserved 100, so iterations below that are not handed out
  // again.
  for (const auto& c : {Case{run_a, 0}, Case{run_b, 100}, Case{std::nullopt, 100}}) {
    auto loaded = SenderKeyRecord::deserialize_for_store(bytes, c.expected);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->states().front().sender_chain_key()->iteration, c.iteration);
    // The pending flag belongs to the record in memory; a loaded record starts without it.
    EXPECT_FALSE(loaded->pre_wire_pending());
  }
}

TEST(SenderKeyRecordTest, LoadingRefusesMalformedBytesAndKeepsFiveStates) {
  Fixture f;
  oriel_proto::SenderKeyRecordStructure pb;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    auto state = SenderKeyState::create(id, 0, filled(1), f.signing.public_key, {});
    pb.sender_key_states.push_back(state->to_protobuf());
  }
  auto six = SenderKeyRecord::deserialize_for_store(oriel_proto::encode(pb), std::nullopt);
  ASSERT_TRUE(six.has_value());
  // Loading keeps the first five states in stored order and drops the rest, so here id 6 goes,
  // while adding the six one by one drops id 1.
  EXPECT_EQ(six->chain_ids_for_logging(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));

  auto short_seed = pb;
  // A kept message key with a 31-byte seed makes the whole record fail to load, unlike the bad
  // signing keys in KeyAccessorTexts.
  short_seed.sender_key_states[0].sender_message_keys.emplace_back().seed =
      oriel_proto::SharedBytes(Bytes(31, 0));
  auto twice = oriel_proto::encode(pb);
  // Three malformed endings for field 100, the reservation: the field given twice, the field with
  // a length-delimited tag (a2 06) where a varint belongs, and a varint of 16 << 28, which is
  // 4294967296 and one too large for 32 bits.
  for (Bytes extra : {Bytes{0xA0, 0x06, 0x01, 0xA0, 0x06, 0x02}, Bytes{0xA2, 0x06, 0x00},
                      Bytes{0xA0, 0x06, 0x80, 0x80, 0x80, 0x80, 0x10}}) {
    // The bytes are appended to an encoding that loads on its own, so the refusal is due to the
    // ending.
    Bytes bad = twice;
    bad.insert(bad.end(), extra.begin(), extra.end());
    auto loaded = SenderKeyRecord::deserialize_for_store(bad, std::nullopt);
    ASSERT_FALSE(loaded.has_value()) << testing::to_hex(extra);
    EXPECT_EQ(loaded.error().kind(), SignalProtocolError::Kind::InvalidProtobufEncoding);
  }
  auto loaded = SenderKeyRecord::deserialize_for_store(oriel_proto::encode(short_seed), std::nullopt);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), SignalProtocolError::Kind::InvalidProtobufEncoding);
}

// The joined name has four colons. Splitting at the first would give group "a", and at the last
// sender "1", so the name must remember where the two parts were joined.
TEST(SenderKeyNameTest, KeptColonSplitsIdsThatContainColons) {
  const auto name = SenderKeyName::from_parts("a:b@g.us", "c:d.0:1");
  EXPECT_EQ(name.as_str(), "a:b@g.us:c:d.0:1");
  EXPECT_EQ(name.group_id(), "a:b@g.us");
  EXPECT_EQ(name.sender_id(), "c:d.0:1");
}

}  // namespace
}  // namespace oriel_signal::protocol
