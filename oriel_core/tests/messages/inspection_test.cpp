// Unpadding, the detached history-sync decode, device-sent unwrapping, distribution-only
// content and the two byte scanners.
#include <gtest/gtest.h>

#include <array>

#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "test_bytes.hpp"

namespace oriel_core::messages {
namespace {

using oriel_proto::Message;
using Bytes = std::vector<std::uint8_t>;
using testing::hex;
using testing::to_hex;

Bytes field(std::uint32_t number, const Bytes& body) {
  Bytes out;
  std::uint8_t buf[10];
  out.insert(out.end(), buf, oriel_proto::wire::write_varint(buf, (number << 3) | 2));
  out.insert(out.end(), buf, oriel_proto::wire::write_varint(buf, body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Unpadding, Table) {
  struct Row {
    const char* plaintext;
    std::uint8_t version;
    const char* content;  // hex of the decoded message's encoding, or nullptr
    const char* error;
  };
  const Row rows[] = {
      {"0a 01 41 03 03 03", 2, "0a 01 41", nullptr},
      {"0a 01 41 03 02 03", 2, nullptr, "invalid padding bytes"},
      {"0a 01 41 00", 2, nullptr, "invalid padding length: 0"},
      {"41 05", 2, nullptr, "invalid padding length: 5"},
      {"", 2, nullptr, "plaintext is empty, cannot unpad"},
      {"01", 2, "", nullptr},
      {"0a 01 41 01", 3, nullptr, "invalid field number"},
      {"0a 02 41 01", 3, "0a 02 41 01", nullptr},
      {"", 3, "", nullptr},
      {"0a 05 41 01", 2, nullptr, "unexpected end of buffer"},
      {"0a 02 c3 28 01", 2, nullptr, "Failed to decode decrypted plaintext: invalid UTF-8 in string field"},
  };
  for (const Row& row : rows) {
    auto r = decode_plaintext_detached_history_sync(hex(row.plaintext), row.version);
    if (row.error) {
      ASSERT_FALSE(r) << row.plaintext;
      EXPECT_EQ(r.error().message(), row.error) << row.plaintext;
      continue;
    }
    ASSERT_TRUE(r) << row.plaintext << ": " << r.error().message();
    EXPECT_EQ(to_hex(codec::message_to_vec(r->message)), row.content);
    EXPECT_FALSE(r->history_sync);
  }
}

// A protocol message whose history-sync notification carries `payload` inline, and a
// field before and after it that must survive.
Bytes protocol_with_payload(const Bytes& payload) {
  Bytes notification = cat({hex("0a 01 ee"), field(11, payload), hex("38 07")});
  return field(12, cat({hex("10 05"), field(6, notification)}));
}

TEST(DetachedHistorySync, PayloadIsCutOutAndSharedNotCopied) {
  Bytes payload(300, 0xab);
  payload[0] = 0x01;
  for (bool wrapped : {false, true}) {
    Bytes content = cat({hex("0a 01 41"), protocol_with_payload(payload)});
    if (wrapped) content = field(31, cat({hex("0a 01 78"), field(2, content)}));
    Bytes plaintext = cat({content, hex("02 02")});
    auto r = decode_plaintext_detached_history_sync(plaintext, 2);
    ASSERT_TRUE(r) << r.error().message();
    const Message& base = wrapped ? *r->message.device_sent_message->message : r->message;
    ASSERT_TRUE(base.protocol_message);
    EXPECT_FALSE(base.protocol_message->history_sync_notification);
    EXPECT_EQ(*base.text, "A");
    ASSERT_TRUE(r->history_sync);
    ASSERT_TRUE(r->history_sync->payload);
    EXPECT_EQ(Bytes(r->history_sync->payload->data(), r->history_sync->payload->data() + payload.size()), payload);
    EXPECT_EQ(r->history_sync->payload->size(), payload.size());
    EXPECT_EQ(to_hex(*r->history_sync->notification.file_sha256), "ee");
    EXPECT_EQ(*r->history_sync->notification.field_7, 7u);
    EXPECT_FALSE(r->history_sync->notification.inline_payload);
  }
}

TEST(DetachedHistorySync, NotificationWithoutPayloadIsStillTakenOut) {
  Bytes content = field(12, field(6, hex("0a 01 ee")));
  auto r = decode_plaintext_detached_history_sync(cat({content, hex("01")}), 2);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->history_sync);
  EXPECT_FALSE(r->history_sync->payload);
  EXPECT_FALSE(r->message.protocol_message->history_sync_notification);
}

TEST(DetachedHistorySync, MalformedNotificationFailsTheDecode) {
  Bytes content = field(12, field(6, cat({field(11, hex("aa")), hex("08 00")})));
  auto r = decode_plaintext_detached_history_sync(cat({content, hex("01")}), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to decode decrypted plaintext: wire type mismatch on field 1: expected 2, got 0");
}

TEST(DeviceSent, UnwrapMergesTheContexts) {
  Message outer;
  auto& dsm = outer.device_sent_message.emplace();
  dsm.destination_jid = "x";
  auto& inner = dsm.message.emplace();
  inner.text = "hi";
  inner.message_context_info.emplace().message_secret = Bytes{1};
  auto& oc = outer.message_context_info.emplace();
  oc.message_secret = Bytes{2};
  oc.limit_sharing_14.emplace();
  outer.image_message.emplace();  // the rest of the outer message is dropped
  Message m = unwrap_device_sent(outer);
  EXPECT_EQ(*m.text, "hi");
  EXPECT_FALSE(m.image_message);
  EXPECT_EQ(*m.message_context_info->message_secret, Bytes{1});
  EXPECT_TRUE(m.message_context_info->limit_sharing_14);

  Message no_inner;
  no_inner.device_sent_message.emplace().destination_jid = "x";
  EXPECT_EQ(unwrap_device_sent(no_inner), no_inner);
  Message plain;
  plain.text = "a";
  EXPECT_EQ(unwrap_device_sent(plain), plain);
}

TEST(DistributionOnly, Table) {
  struct Row {
    const char* name;
    void (*fill)(Message&);
    bool expected;
  };
  const Row rows[] = {
      {"field 2 alone", [](Message& m) { m.sender_key_distribution_message_2.emplace(); }, true},
      {"field 15 alone", [](Message& m) { m.sender_key_distribution_message_15.emplace().group_jid = "g"; }, true},
      {"with a context", [](Message& m) {
         m.sender_key_distribution_message_2.emplace();
         m.message_context_info.emplace().message_secret = Bytes(32, 1);
       }, true},
      {"with an empty image", [](Message& m) {
         m.sender_key_distribution_message_2.emplace();
         m.image_message.emplace();
       }, false},
      {"with a rare kind", [](Message& m) {
         m.sender_key_distribution_message_2.emplace();
         m.pin_in_chat_message.emplace();
       }, false},
      {"with empty text", [](Message& m) {
         m.sender_key_distribution_message_2.emplace();
         m.text = "";
       }, false},
      {"nothing", [](Message&) {}, false},
      {"context alone", [](Message& m) { m.message_context_info.emplace(); }, false},
  };
  for (const Row& row : rows) {
    Message m;
    row.fill(m);
    Message before = m;
    EXPECT_EQ(is_sender_key_distribution_only(m), row.expected) << row.name;
    EXPECT_EQ(m, before);
  }
}

constexpr std::array<std::uint32_t, 2> kDsm{31, 2};
constexpr std::array<std::uint32_t, 1> kOne{31};

TEST(NestedFieldScan, Contains) {
  struct Row {
    const char* name;
    Bytes bytes;
    bool two_level;
    bool expected;
  };
  const Row rows[] = {
      {"device-sent copy with message", field(31, cat({hex("0a 00"), field(2, {})})), true, true},
      {"device-sent without message", field(31, hex("0a 00")), true, false},
      {"field 31 as a varint is skipped", cat({hex("f8 01 05"), hex("0a 00")}), true, false},
      {"second occurrence holds it", cat({field(31, {}), field(31, field(2, {}))}), true, true},
      {"one-level path", field(31, {}), false, true},
      {"other fields only", cat({hex("0a 01 41"), field(6, {})}), true, false},
      {"empty", {}, true, false},
  };
  for (const Row& row : rows) {
    auto r = row.two_level ? contains_nested_message_field(row.bytes, kDsm)
                           : contains_nested_message_field(row.bytes, kOne);
    ASSERT_TRUE(r) << row.name << ": " << r.error().message();
    EXPECT_EQ(*r, row.expected) << row.name;
  }
  for (const char* bad : {"0e", "00", "0a 05 41", "f8 01 80 80 80 80 80 80 80 80 80 80 01"}) {
    EXPECT_FALSE(contains_nested_message_field(hex(bad), kDsm)) << bad;
  }
}

TEST(NestedFieldScan, RedactRemovesEveryOccurrenceAndReportsTheLast) {
  constexpr std::array<std::uint32_t, 3> path{12, 6, 11};
  Bytes first = protocol_with_payload(hex("01 02"));
  Bytes second = protocol_with_payload(hex("03 04 05"));
  Bytes input = cat({hex("0a 01 41"), first, second});
  auto r = redact_nested_bytes_field(input, path);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->bytes);
  Bytes stripped = cat({hex("0a 01 41"), field(12, cat({hex("10 05"), field(6, hex("0a 01 ee 38 07"))}))});
  EXPECT_EQ(to_hex(*r->bytes), to_hex(cat({stripped, Bytes(stripped.begin() + 3, stripped.end())})));
  ASSERT_TRUE(r->range);
  EXPECT_EQ(to_hex(Bytes(input.begin() + r->range->first, input.begin() + r->range->second)), "03 04 05");

  auto none = redact_nested_bytes_field(hex("0a 01 41 62 02 10 05"), path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->bytes);
  EXPECT_FALSE(none->range);
  EXPECT_FALSE(redact_nested_bytes_field(hex("62 05 32 01"), path));
}

}  // namespace
}  // namespace oriel_core::messages
