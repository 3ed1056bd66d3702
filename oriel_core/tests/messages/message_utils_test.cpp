// Padding, the field-35 context splice and the two plaintexts of a direct send.
#include <gtest/gtest.h>

#include <set>

#include "oriel_core/messages/codec.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "test_bytes.hpp"

namespace oriel_core::messages {
namespace {

using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_proto::Message;
using oriel_proto::MessageContextInfo;
using testing::hex;
using testing::padding_of;
using testing::to_hex;
using testing::unpadded;

MessageContextInfo context_with_secret(std::size_t secret_len) {
  MessageContextInfo c;
  c.message_secret = std::vector<std::uint8_t>(secret_len, 0x5a);
  return c;
}

TEST(Padding, EveryLengthFromOneToSixteenAndNothingElse) {
  std::set<int> seen;
  for (int i = 0; i < 4000; ++i) {
    int n = MessageUtils::random_pad_len();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 16);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(Padding, PadsWithNBytesOfValueN) {
  for (const Bytes& input : {Bytes{}, hex("0a 03 61 62 63"), Bytes(1000, 0x10)}) {
    Bytes padded = MessageUtils::pad_message_v2(input);
    std::size_t n = padding_of(padded);
    ASSERT_NE(n, 0u) << to_hex(padded);
    EXPECT_EQ(padded.size(), input.size() + n);
    EXPECT_EQ(unpadded(padded), input);
  }
}

TEST(Padding, EncodeAndPadText) {
  Message m;
  m.text = "abc";
  Bytes p = MessageUtils::encode_and_pad(m);
  EXPECT_EQ(to_hex(unpadded(p)), "0a 03 61 62 63");
  EXPECT_EQ(p.capacity(), p.size());  // allocated once at its final size
}

// The splice layouts of the three splicing operations, with and without a context.
TEST(ContextSplice, LayoutOfEveryOperation) {
  Message text;
  text.text = "abc";
  Bytes encoded = codec::message_to_vec(text);
  MessageContextInfo small = context_with_secret(2);        // 1a 02 5a 5a
  MessageContextInfo large = context_with_secret(200 - 3);  // 1a c5 01 + 197 bytes = 200 bytes
  ASSERT_EQ(codec::message_context_info_to_vec(large).size(), 200u);

  struct Row {
    const MessageContextInfo* context;
    std::string splice;  // expected bytes after the envelope, before the padding
  };
  std::string large_hex = "9a 02 c8 01 " + to_hex(codec::message_context_info_to_vec(large));
  const Row rows[] = {
      {nullptr, ""},
      {&small, "9a 02 04 1a 02 5a 5a"},
      {&large, large_hex},
  };
  for (const Row& row : rows) {
    std::string expected = "0a 03 61 62 63" + (row.splice.empty() ? "" : " " + row.splice);
    Bytes a = MessageUtils::encode_and_pad_with_context(text, row.context);
    Bytes b = MessageUtils::pad_with_context_from_encoded(encoded, row.context);
    EXPECT_EQ(to_hex(unpadded(a)), expected);
    EXPECT_EQ(to_hex(unpadded(b)), expected);
    EXPECT_EQ(a.capacity(), a.size());
    EXPECT_EQ(b.capacity(), b.size());
    Bytes c = encoded;
    if (row.context) push_message_field(*row.context, c);
    EXPECT_EQ(to_hex(c), expected);
  }
}

TEST(ContextSplice, AppendedEvenWhenTheEnvelopeHasItsOwn) {
  Message m;
  m.text = "a";
  m.message_context_info = context_with_secret(1);
  MessageContextInfo extra = context_with_secret(2);
  Bytes p = MessageUtils::encode_and_pad_with_context(m, &extra);
  EXPECT_EQ(to_hex(unpadded(p)), "0a 01 61 9a 02 03 1a 01 5a 9a 02 04 1a 02 5a 5a");
  // A decoder merges both occurrences; the later secret wins.
  auto back = codec::message_decode(unpadded(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message_context_info->message_secret->size(), 2u);
}

Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
  return out;
}

// The expected own-devices copy of `content` for `dest_text`, before padding.
Bytes own_copy(std::string_view dest_text, const Bytes& content, const Bytes& context_splice) {
  Bytes dsm = {0x0a};
  auto d = varint(dest_text.size());
  dsm.insert(dsm.end(), d.begin(), d.end());
  dsm.insert(dsm.end(), dest_text.begin(), dest_text.end());
  dsm.push_back(0x12);
  auto m = varint(content.size());
  dsm.insert(dsm.end(), m.begin(), m.end());
  dsm.insert(dsm.end(), content.begin(), content.end());
  Bytes out = {0xfa, 0x01};
  auto h = varint(dsm.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), dsm.begin(), dsm.end());
  out.insert(out.end(), context_splice.begin(), context_splice.end());
  return out;
}

TEST(DirectSend, WithoutContextBothPlaintextsCarryTheSameContent) {
  Jid dest("15551234567", Server::Pn);
  dest.device = 3;
  Message m;
  m.text = "hello";
  auto pt = MessageUtils::encode_dm_plaintexts(m, nullptr, dest);
  ASSERT_TRUE(pt);
  Bytes content = codec::message_to_vec(m);
  EXPECT_EQ(unpadded(pt->recipient), content);
  EXPECT_EQ(to_hex(unpadded(pt->own_devices)), to_hex(own_copy(dest.to_string(), content, {})));
  EXPECT_EQ(dest.to_string(), "15551234567:3@" + std::string(oriel_binary::server_text(Server::Pn)));
  auto from_encoded = MessageUtils::dm_plaintexts_from_encoded(content, nullptr, dest);
  EXPECT_EQ(unpadded(from_encoded.recipient), unpadded(pt->recipient));
  EXPECT_EQ(unpadded(from_encoded.own_devices), unpadded(pt->own_devices));
}

TEST(DirectSend, DestinationWithEmptyUserIsTheServerText) {
  Jid dest("", Server::Group);
  auto pt = MessageUtils::dm_plaintexts_from_encoded(hex("0a 00"), nullptr, dest);
  std::string server(oriel_binary::server_text(Server::Group));
  EXPECT_EQ(to_hex(unpadded(pt.own_devices)), to_hex(own_copy(server, hex("0a 00"), {})));
}

TEST(DirectSend, LongContentLengthVarint) {
  Bytes content(300, 0x41);  // not inspected: any bytes serve as encoded content
  auto pt = MessageUtils::dm_plaintexts_from_encoded(content, nullptr, Jid("1", Server::Pn));
  std::string dest = Jid("1", Server::Pn).to_string();
  std::size_t at = 2 + 2 + 1 + 1 + dest.size();  // fa 01, h (2 bytes), 0a, d, destination
  ASSERT_GT(pt.own_devices.size(), at + 3);
  EXPECT_EQ(to_hex(Bytes(pt.own_devices.begin() + at, pt.own_devices.begin() + at + 3)), "12 ac 02");
  EXPECT_EQ(to_hex(unpadded(pt.own_devices)), to_hex(own_copy(dest, content, {})));
}

TEST(DirectSend, OwnContextMovesToTheEndOfBoth) {
  Message m;
  m.text = "hi";
  m.message_context_info = context_with_secret(2);
  auto pt = MessageUtils::encode_dm_plaintexts(m, nullptr, Jid("1", Server::Lid));
  ASSERT_TRUE(pt);
  Bytes content = hex("0a 02 68 69");
  Bytes splice = hex("9a 02 04 1a 02 5a 5a");
  Bytes expected_recipient = content;
  expected_recipient.insert(expected_recipient.end(), splice.begin(), splice.end());
  EXPECT_EQ(to_hex(unpadded(pt->recipient)), to_hex(expected_recipient));
  EXPECT_EQ(to_hex(unpadded(pt->own_devices)), to_hex(own_copy(Jid("1", Server::Lid).to_string(), content, splice)));
  EXPECT_TRUE(m.message_context_info);  // the caller's message is unchanged
}

TEST(DirectSend, ArgumentContextIsMergedIntoTheMessagesOwn) {
  Message m;
  m.text = "hi";
  auto& own = m.message_context_info.emplace();
  own.message_secret = Bytes{1};
  own.thread_id.emplace_back();
  MessageContextInfo arg;
  arg.message_secret = Bytes{2};
  arg.field_2 = 5;
  arg.thread_id.emplace_back();
  arg.thread_id.emplace_back();
  auto pt = MessageUtils::encode_dm_plaintexts(m, &arg, Jid("1", Server::Pn));
  ASSERT_TRUE(pt);
  auto recipient = codec::message_decode(unpadded(pt->recipient));
  ASSERT_TRUE(recipient);
  const auto& merged = *recipient->message_context_info;
  EXPECT_EQ(*merged.message_secret, Bytes{2});  // the argument's scalar wins
  EXPECT_EQ(*merged.field_2, 5);
  EXPECT_EQ(merged.thread_id.size(), 3u);  // the message's elements, then the argument's
  auto own_copy_msg = codec::message_decode(unpadded(pt->own_devices));
  ASSERT_TRUE(own_copy_msg);
  EXPECT_FALSE(own_copy_msg->device_sent_message->message->message_context_info);
  EXPECT_EQ(*own_copy_msg->message_context_info, merged);
}

TEST(DirectSend, FromEncodedLeavesAnInnerContextWhereItIs) {
  Message m;
  m.text = "hi";
  m.message_context_info = context_with_secret(1);
  Bytes encoded = codec::message_to_vec(m);
  auto pt = MessageUtils::dm_plaintexts_from_encoded(encoded, nullptr, Jid("1", Server::Pn));
  EXPECT_EQ(unpadded(pt.recipient), encoded);
  auto own = codec::message_decode(unpadded(pt.own_devices));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->device_sent_message->message->message_context_info);
  EXPECT_FALSE(own->message_context_info);
}

TEST(DirectSend, PaddingLengthsAreDrawnIndependently) {
  std::set<std::pair<std::size_t, std::size_t>> pairs;
  for (int i = 0; i < 200; ++i) {
    auto pt = MessageUtils::dm_plaintexts_from_encoded(hex("0a 00"), nullptr, Jid("1", Server::Pn));
    pairs.insert({padding_of(pt.recipient), padding_of(pt.own_devices)});
  }
  bool differ = false;
  for (auto [a, b] : pairs) differ |= a != b;
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace oriel_core::messages
