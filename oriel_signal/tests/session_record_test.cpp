// Session states and records: archive limits, promotion and the stored bytes with the
// sending-chain reservation.

#include "oriel_signal/protocol/state/session.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_signal::protocol::state {
namespace {

using local_field::StoreIncarnation;
using ratchet::keys::ChainKey;

// One pair of identities plus a builder for session states. The random source has to be declared
// first: members are initialised in declaration order, and both key pairs draw from it.
struct Parties {
  crypto::OsRandom random;
  KeyPair local = KeyPair::generate(random);
  KeyPair remote = KeyPair::generate(random);

  // A state with a sending chain at `index` and a distinct base key per `tag`.
  SessionState state(std::uint8_t tag, std::uint32_t index = 0, std::uint8_t version = 3) {
    // Filling the root key with the tag gives each state a visible label. Tests read it back
    // through `root_key->front()` to tell which state ended up where.
    crypto::Key32 root;
    root.fill(tag);
    // A new base key on each call keeps states distinct for promote_matching_session, which looks
    // a session up by that key.
    const KeyPair base = KeyPair::generate(random);
    SessionState s = SessionState::create(version, local.public_key, remote.public_key, root,
                                          base.public_key);
    crypto::Key32 chain;
    // Offset by one so that the chain key and root key of a state never hold the same bytes.
    chain.fill(static_cast<std::uint8_t>(tag + 1));
    s.set_sender_chain(KeyPair::generate(random), ChainKey{chain, index});
    return s;
  }
};

// Without an incarnation argument the record is written as for a store that has none, which is the
// form used for plain round trips.
Bytes bytes_of(const SessionRecord& record,
               const std::optional<StoreIncarnation>& incarnation = std::nullopt) {
  Bytes out;
  record.serialize_into_for_store(out, incarnation);
  return out;
}

// Requires a current session with a sending chain, since both results are dereferenced unchecked.
std::uint32_t sending_index(const SessionRecord& record) {
  return record.session_state()->get_sender_chain_key()->index;
}

TEST(SessionRecordTest, FreshRecordIsZeroBytesAndBack) {
  EXPECT_TRUE(bytes_of(SessionRecord::new_fresh()).empty());
  // Empty input is a valid stored form: it loads as a record without a current session instead of
  // failing to decode.
  auto loaded = SessionRecord::deserialize_for_store({}, std::nullopt);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->session_state().has_value());
  EXPECT_EQ(loaded->reserved_sender_chain_index(), 0u);
  EXPECT_EQ(loaded->alice_base_key().error().message(),
            "invalid state for call to alice_base_key to succeed: No current session");
}

TEST(SessionRecordTest, ArchiveKeepsFortyAndDropsPendingPreKey) {
  Parties p;
  SessionRecord record = SessionRecord::new_fresh();
  // The first promotion finds no current state to archive, so 42 promotions archive 41 states,
  // tags 0 to 40. The limit of 40 then pushes out tag 0.
  for (int i = 0; i < 42; ++i) {
    SessionState s = p.state(static_cast<std::uint8_t>(i));
    // Set on every state, so the checks below can show that archiving clears the pending pre-key
    // while the current state keeps it.
    s.set_unacknowledged_pre_key_message(5, 6, p.remote.public_key);
    record.promote_fresh_state(std::move(s));
  }
  EXPECT_EQ(record.previous_session_count(), 40u);
  EXPECT_TRUE(record.session_state()->structure().pending_pre_key.has_value());
  for (const auto& archived : record.previous_sessions()) {
    EXPECT_FALSE(archived.pending_pre_key.has_value());
  }
  // Newest archived first: root keys 40, 39, ... (41 is current).
  EXPECT_EQ(record.previous_sessions().front().root_key->front(), 40);
  EXPECT_EQ(record.previous_sessions().back().root_key->front(), 1);
  // Valid archive positions are 0 to 39, so 40 is the first one past the end and yields no value.
  EXPECT_FALSE(record.take_previous_session(40).has_value());

  const Bytes stored = bytes_of(record);
  auto loaded = SessionRecord::deserialize_for_store(stored, std::nullopt);
  ASSERT_TRUE(loaded.has_value());
  // Comparing a second serialization with the first covers the current state, the archive and
  // their order in one check.
  EXPECT_EQ(bytes_of(*loaded), stored);
}

TEST(SessionRecordTest, ReservationTailAndIncarnationRules) {
  Parties p;
  // The two incarnations differ only in their first byte, so a match has to compare that byte as
  // well.
  const StoreIncarnation run_a = testing::array_from_hex<16>("0f0e0d0c0b0a09080706050403020100");
  const StoreIncarnation run_b = testing::array_from_hex<16>("1f0e0d0c0b0a09080706050403020100");
  SessionRecord record = SessionRecord::new_fresh();
  record.promote_fresh_state(p.state(1, 10));
  record.set_reserved_sender_chain_index(300);

  // The tail is 23 bytes: a0 06 is the key of field 100 as a varint, ac 02 encodes 300 (44 + 2 *
  // 128), aa 06 is the key of field 101 as bytes, 10 is the length 16, and the incarnation
  // follows.
  const Bytes stored = bytes_of(record, run_a);
  EXPECT_EQ(testing::to_hex(Bytes(stored.end() - 23, stored.end())),
            "a006ac02aa06100f0e0d0c0b0a09080706050403020100");
  // With a reservation of zero the incarnation is left out too, so the output equals that of a
  // store without one.
  record.set_reserved_sender_chain_index(0);
  EXPECT_EQ(bytes_of(record, run_a), bytes_of(record));
  record.set_reserved_sender_chain_index(300);

  struct Case {
    const char* name;
    std::optional<StoreIncarnation> expected;
    std::uint32_t index;
  };
  // Only a matching incarnation keeps the stored index 10. In the other two cases indexes up to
  // the reservation may already have been used, so loading moves the chain to 300. The reservation
  // itself survives in all three.
  for (const auto& c : {Case{"same run", run_a, 10}, Case{"other run", run_b, 300},
                        Case{"no incarnation", std::nullopt, 300}}) {
    SCOPED_TRACE(c.name);
    auto loaded = SessionRecord::deserialize_for_store(stored, c.expected);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(sending_index(*loaded), c.index);
    EXPECT_EQ(loaded->reserved_sender_chain_index(), 300u);
  }

  // From index 10 this is a jump of 2001, one more than the 2000 steps accepted in PromotionRules.
  // Another run needs the jump and is refused; the same run needs none and loads.
  record.set_reserved_sender_chain_index(2011);
  const Bytes far = bytes_of(record, run_a);
  auto refused = SessionRecord::deserialize_for_store(far, run_b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid session: reserved sender chain index implausibly far ahead");
  EXPECT_TRUE(SessionRecord::deserialize_for_store(far, run_a).has_value());
}

TEST(SessionRecordTest, MalformedLocalFields) {
  Parties p;
  SessionRecord record = SessionRecord::new_fresh();
  record.promote_fresh_state(p.state(1, 10));
  // No reservation is set here, so the local fields under test come from the appended tails.
  // Appending works because protobuf fields may follow one another in any order.
  const Bytes base = bytes_of(record);
  const StoreIncarnation run = testing::array_from_hex<16>("00112233445566778899aabbccddeeff");
  Bytes one_incarnation = {0xAA, 0x06, 0x10};
  one_incarnation.insert(one_incarnation.end(), run.begin(), run.end());
  struct Case {
    const char* name;
    Bytes tail;
    bool ok;
    std::uint32_t index;  // sending index after loading with `run`
  };
  // a0 06 64 reserves index 100, the value a chain reaches when the incarnation is not accepted.
  Bytes twice = {0xA0, 0x06, 0x64};
  twice.insert(twice.end(), one_incarnation.begin(), one_incarnation.end());
  twice.insert(twice.end(), one_incarnation.begin(), one_incarnation.end());
  // The length byte agrees with the 15 bytes that follow, so the protobuf is well formed and only
  // the size of the incarnation is wrong.
  Bytes fifteen = {0xA0, 0x06, 0x64, 0xAA, 0x06, 0x0F};
  fifteen.insert(fifteen.end(), run.begin(), run.begin() + 15);
  Bytes matching = {0xA0, 0x06, 0x64};
  matching.insert(matching.end(), one_incarnation.begin(), one_incarnation.end());
  // A bad reservation rejects the record: repeated, of the wrong wire type (a2 06 is field 100 as
  // bytes), or 2^32, which is 0x10 shifted left by 28. A bad incarnation is milder: it counts as a
  // mismatch, so the chain jumps to 100, even when both copies equal `run`.
  const std::vector<Case> cases = {
      {"reservation twice", {0xA0, 0x06, 0x01, 0xA0, 0x06, 0x02}, false, 0},
      {"reservation as bytes", {0xA2, 0x06, 0x00}, false, 0},
      {"reservation above 32 bits", {0xA0, 0x06, 0x80, 0x80, 0x80, 0x80, 0x10}, false, 0},
      {"incarnation twice", twice, true, 100},
      {"15-byte incarnation", fifteen, true, 100},
      {"matching incarnation", matching, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = base;
    input.insert(input.end(), c.tail.begin(), c.tail.end());
    auto loaded = SessionRecord::deserialize_for_store(input, run);
    // Must be an ASSERT, because the branches below read the value or the error according to
    // `c.ok`.
    ASSERT_EQ(loaded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(sending_index(*loaded), c.index);
    } else {
      EXPECT_EQ(loaded.error().message(), "invalid session: invalid local session metadata");
    }
  }
  // Field 1 announces five bytes but one follows. Broken protobuf gets a different message from
  // bad local fields.
  auto garbage = SessionRecord::deserialize_for_store(Bytes{0x0A, 0x05, 0x01}, std::nullopt);
  EXPECT_EQ(garbage.error().message(), "invalid session: failed to decode session record protobuf");
}

TEST(SessionRecordTest, PromotionRules) {
  Parties p;
  SessionRecord record = SessionRecord::new_fresh();
  for (std::uint8_t i = 1; i <= 4; ++i) record.promote_fresh_state(p.state(i, 5));
  // Archive, newest first: 3, 2, 1. The third archived state holds base key of state 1.
  const Bytes third = *record.previous_sessions()[2].alice_base_key;
  EXPECT_FALSE(record.promote_matching_session(2, third));  // version mismatch
  // Succeeds only when version and base key both match. State 1 leaves the archive to become
  // current, and the former current state 4 goes to the archive's front.
  ASSERT_TRUE(record.promote_matching_session(3, third));
  EXPECT_EQ(record.session_state()->structure().root_key->front(), 1);
  EXPECT_EQ(record.previous_sessions().front().root_key->front(), 4);

  // A state without version matches version 2.
  auto pb = p.state(9).structure();
  pb.version.reset();
  const Bytes unversioned = *pb.alice_base_key;
  // Promotion makes this the current session, so the match below finds it there and not in the
  // archive.
  record.promote_fresh_state(SessionState(pb));
  EXPECT_TRUE(record.promote_matching_session(2, unversioned));

  // A fresh state fast-forwards the old current one to the reservation, then clears it.
  record.set_reserved_sender_chain_index(40);
  record.promote_fresh_state(p.state(10, 0));
  EXPECT_EQ(record.reserved_sender_chain_index(), 0u);
  SessionState former(record.previous_sessions().front());
  EXPECT_EQ(former.get_sender_chain_key()->index, 40u);

  // An unusable jump drops the sending chain.
  SessionState s = p.state(11, 10);
  // 2011 is 2001 steps from index 10 and loses the chain, whereas 2010 below is exactly 2000 steps
  // and succeeds.
  s.fast_forward_sender_chain_or_drop(2011);
  EXPECT_EQ(s.sender_ratchet_key().error().text, "missing sender chain");
  SessionState t = p.state(12, 10);
  ASSERT_TRUE(t.fast_forward_sender_chain(2010).has_value());
  EXPECT_EQ(t.get_sender_chain_key()->index, 2010u);
  // A target behind the chain is a success without effect, as a chain key cannot be stepped
  // backwards.
  ASSERT_TRUE(t.fast_forward_sender_chain(5).has_value());
  EXPECT_EQ(t.get_sender_chain_key()->index, 2010u);
}

TEST(SessionStateTest, ReceiverChainsKeepTheNewestFive) {
  Parties p;
  SessionState s = p.state(1);
  std::vector<PublicKey> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(KeyPair::generate(p.random).public_key);
    // The key bytes do not matter here; the index identifies each chain. Adding the sixth drops
    // index 0, leaving 1 to 5 with the oldest in front.
    s.add_receiver_chain(keys.back(), ChainKey{{}, static_cast<std::uint32_t>(i)});
  }
  ASSERT_EQ(s.structure().receiver_chains.size(), 5u);
  EXPECT_EQ(s.structure().receiver_chains.front().chain_key->index, 1u);
  EXPECT_EQ(s.structure().receiver_chains.back().chain_key->index, 5u);
  // The private key field is present but empty, because a receiver chain is added with the other
  // side's public key alone.
  EXPECT_TRUE(s.structure().receiver_chains.back().sender_ratchet_private_key->empty());
}

}  // namespace
}  // namespace oriel_signal::protocol::state
