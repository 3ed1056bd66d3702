// Signal records: owned encoders and decoders, views over received and stored bytes.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_proto {
namespace {

using testing::concat;
using testing::hex;
using testing::repeat;
using testing::to_hex;

TEST(SignalSchema, SessionStructureEncodings) {
  SessionStructure s;
  EXPECT_TRUE(encode(s).empty());
  s.field_12 = false;
  EXPECT_EQ(to_hex(encode(s)), "60 00");
}

TEST(SignalSchema, PreKeyRecordRoundTrip) {
  PreKeyRecordStructure r;
  r.id = 1;
  r.public_key = repeat(0x11, 32);
  r.private_key = repeat(0x22, 32);
  auto bytes = codec::pre_key_record_to_vec(r);
  EXPECT_EQ(bytes, concat({hex("08 01 12 20"), repeat(0x11, 32), hex("1a 20"), repeat(0x22, 32)}));
  EXPECT_EQ(bytes.capacity(), 70u);
  EXPECT_EQ(codec::pre_key_record_decode(bytes).value(), r);
  EXPECT_EQ(codec::pre_key_record_decode(std::vector<std::uint8_t>{}).value(), PreKeyRecordStructure{});
}

TEST(SignalSchema, PreKeyRecordViewEncodesBorrowedKeys) {
  std::vector<std::uint8_t> pub = repeat(0x11, 32), priv = repeat(0x22, 32);
  PreKeyRecordStructureView view;
  view.id = 1;
  view.public_key = pub;
  view.private_key = priv;
  wire::SizeCache cache;
  view.compute_size(cache);
  std::vector<std::uint8_t> out;
  view.write_to(cache, out);
  PreKeyRecordStructure owned{1, pub, priv};
  EXPECT_EQ(out, codec::pre_key_record_to_vec(owned));
}

TEST(SignalSchema, MessageKeyWithTheFarField) {
  SessionStructure::Chain::MessageKey k;
  k.index = 3;
  k.cipher_key = SharedBytes(repeat(1, 32));
  k.mac_key = SharedBytes(repeat(2, 32));
  k.iv = SharedBytes(repeat(3, 16));
  k.seed = SharedBytes(repeat(4, 32));
  auto bytes = encode(k);
  EXPECT_EQ(to_hex({bytes.end() - 35, bytes.end() - 32}), "a2 06 20");
  EXPECT_EQ(encode(decode<SessionStructure::Chain::MessageKey>(bytes).value()), bytes);
}

TEST(SignalSchema, SharedBytesSliceWithoutCopy) {
  SharedBytes all(repeat(7, 112));
  SharedBytes mac = all.slice(32, 32);
  EXPECT_EQ(mac.size(), 32u);
  EXPECT_EQ(mac.data(), all.data() + 32);
  EXPECT_EQ(mac, SharedBytes(repeat(7, 32)));
}

TEST(SignalSchema, NegativeSignedPreKeyId) {
  SessionStructure::PendingPreKey p;
  p.signed_pre_key_id = -1;
  auto bytes = encode(p);
  EXPECT_EQ(to_hex(bytes), "18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode<SessionStructure::PendingPreKey>(bytes)->signed_pre_key_id, -1);
}

TEST(SignalSchema, SignedPreKeyTimestampIsFixed64) {
  SignedPreKeyRecordStructure r;
  r.timestamp = 1;
  EXPECT_EQ(to_hex(codec::signed_pre_key_record_to_vec(r)), "29 01 00 00 00 00 00 00 00");
  EXPECT_EQ(codec::signed_pre_key_record_decode(hex("29 01 00")).error().message(), "unexpected end of buffer");
}

TEST(SignalSchema, ChainKeyInsideAChain) {
  SessionStructure::Chain c;
  auto& key = c.chain_key.emplace();
  key.index = 5;
  key.key = SharedBytes(repeat(9, 32));
  EXPECT_EQ(encode(c), concat({hex("1a 24 08 05 12 20"), repeat(9, 32)}));
}

// A stored record: current session with a receiver chain, one previous session.
std::vector<std::uint8_t> stored_record() {
  SessionStructure current;
  current.version = 3;
  current.root_key = repeat(1, 32);
  current.receiver_chains.emplace_back().sender_ratchet_key = repeat(2, 33);
  SessionStructure previous;
  previous.version = 2;
  RecordStructure record;
  record.current_session = current;
  record.previous_sessions.push_back(previous);
  return encode(record);
}

TEST(SignalViews, RecordViewBorrowsTheInput) {
  auto bytes = stored_record();
  auto view = RecordStructureView::decode_view(bytes);
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_TRUE(view->current_session);
  const auto& root = *view->current_session->root_key;
  EXPECT_GE(root.data(), bytes.data());
  EXPECT_LE(root.data() + root.size(), bytes.data() + bytes.size());
  SessionStructure owned = view->current_session->to_owned_message();
  EXPECT_EQ(owned.root_key, repeat(1, 32));
  ASSERT_EQ(owned.receiver_chains.size(), 1u);
  EXPECT_EQ(owned.receiver_chains[0].sender_ratchet_key, repeat(2, 33));
  ASSERT_EQ(view->previous_sessions.size(), 1u);
  EXPECT_EQ(view->previous_sessions[0].to_owned_message().version, 2u);
}

TEST(SignalViews, PreviousSessionsUpToTheCallersCount) {
  RecordStructure record;
  for (std::uint32_t i = 0; i < 45; ++i) record.previous_sessions.emplace_back().version = i;
  auto bytes = encode(record);
  auto view = RecordStructureView::decode_view(bytes);
  ASSERT_TRUE(view);
  auto owned = codec::previous_sessions_to_owned(*view, 40);
  ASSERT_EQ(owned.size(), 40u);
  EXPECT_EQ(owned.front().version, 0u);
  EXPECT_EQ(owned.back().version, 39u);
  EXPECT_EQ(codec::previous_sessions_to_owned(*view, 100).size(), 45u);
}

TEST(SignalViews, LocalFieldsAfterARecordAreSkipped) {
  auto bytes = stored_record();
  auto with_local = concat({bytes, hex("a0 06 2a aa 06 10"), repeat(5, 16)});
  auto a = RecordStructureView::decode_view(bytes);
  auto b = RecordStructureView::decode_view(with_local);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->current_session->to_owned_message(), b->current_session->to_owned_message());
  EXPECT_EQ(encode(a->to_owned_message()), bytes);
}

TEST(SignalViews, CurrentSessionTwiceMerges) {
  SessionStructure first, second;
  first.version = 1;
  first.receiver_chains.emplace_back().sender_ratchet_key = hex("01");
  second.version = 2;
  second.receiver_chains.emplace_back().sender_ratchet_key = hex("02");
  auto f = encode(first), s = encode(second);
  std::vector<std::uint8_t> bytes = {0x0a, static_cast<std::uint8_t>(f.size())};
  bytes.insert(bytes.end(), f.begin(), f.end());
  bytes.insert(bytes.end(), {0x0a, static_cast<std::uint8_t>(s.size())});
  bytes.insert(bytes.end(), s.begin(), s.end());
  auto view = RecordStructureView::decode_view(bytes);
  ASSERT_TRUE(view);
  auto owned = view->current_session->to_owned_message();
  EXPECT_EQ(owned.version, 2u);
  ASSERT_EQ(owned.receiver_chains.size(), 2u);
  EXPECT_EQ(owned.receiver_chains[0].sender_ratchet_key, hex("01"));
  EXPECT_EQ(owned.receiver_chains[1].sender_ratchet_key, hex("02"));
}

TEST(SignalViews, WireBodiesAndTheirErrors) {
  // Views point into their input, so each input outlives its view.
  const auto pkm_bytes = hex("38 07 42 01 aa 4a 01 bb");
  auto pkm = PreKeySignalMessageView::decode_view(pkm_bytes);
  ASSERT_TRUE(pkm) << pkm.error().message();
  EXPECT_EQ(pkm->field_7, 7u);
  EXPECT_EQ(to_hex({pkm->field_8->begin(), pkm->field_8->end()}), "aa");

  const std::pair<std::vector<std::uint8_t>, std::string> failures[] = {
      {hex("3a 01 00"), "wire type mismatch on field 7: expected 0, got 2"},
      {hex("22 05 01 02 03 04"), "unexpected end of buffer"},
      {hex("08 ff ff ff ff ff ff ff ff ff ff 01"), "varint exceeded maximum length of 10 bytes"},
  };
  for (const auto& [bytes, text] : failures) {
    auto r = PreKeySignalMessageView::decode_view(bytes);
    ASSERT_FALSE(r) << to_hex(bytes);
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_TRUE(PreKeySignalMessageView::decode_view(hex("48 01 4b 08 01 4c")));  // field 9 skipped

  const auto msg_bytes = hex("0a 01 05 10 02 18 01 22 03 aa bb cc");
  auto msg = SignalMessageView::decode_view(msg_bytes);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->counter, 2u);
  EXPECT_EQ(msg->ciphertext->size(), 3u);

  auto record = RecordStructureView::decode_view(hex("10 00"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "wire type mismatch on field 2: expected 2, got 0");
}

TEST(SignalSchema, SenderKeyRecordSkipsUnknownFields) {
  SenderKeyRecordStructure r;
  auto& state = r.sender_key_states.emplace_back();
  state.chain_id = 4;
  state.sender_chain_key.emplace().iteration = 1;
  state.sender_message_keys.emplace_back().seed = SharedBytes(repeat(3, 32));
  auto bytes = codec::sender_key_record_to_vec(r);
  const std::vector<std::uint8_t> unknown[] = {hex("38 05"), hex("39 01 02 03 04 05 06 07 08"), hex("3a 01 00"),
                                               hex("3b 08 01 3c"), hex("3d 01 02 03 04")};
  for (const auto& u : unknown) {
    auto with = concat({bytes, u});
    auto back = codec::sender_key_record_decode(with);
    ASSERT_TRUE(back) << to_hex(u);
    EXPECT_EQ(*back, r);
    EXPECT_EQ(codec::sender_key_record_to_vec(*back), bytes);
  }
  auto bad_group = codec::sender_key_record_decode(hex("3b 08 01 44"));
  ASSERT_FALSE(bad_group);
  EXPECT_EQ(bad_group.error().message(), "invalid end-group tag: field number 8");
}

TEST(SignalSchema, DistributionMessageDecode) {
  auto m = codec::sender_key_distribution_message_decode(
      concat({hex("08 01 10 02 1a 20"), repeat(1, 32), hex("22 21"), repeat(5, 33)}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 1u);
  EXPECT_EQ(m->signing_key->size(), 33u);
  const auto skdm_bytes = hex("08 01 10 02");
  auto view = SenderKeyDistributionMessageView::decode_view(skdm_bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->iteration, 2u);
  const auto skm_bytes = hex("08 01 10 02 1a 01 00");
  auto skm = SenderKeyMessageView::decode_view(skm_bytes);
  ASSERT_TRUE(skm);
  EXPECT_EQ(skm->chain_id, 1u);
}

}  // namespace
}  // namespace oriel_proto
