#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel/store/records.hpp"

namespace oriel::store {
namespace {

TEST(StoreRecordsTest, DeviceListIsWrittenCompactInFieldOrder) {
  DeviceListRecord r{"123", {{0, std::nullopt, false}, {7, 3, true}}, 1700000000, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(r), R"({"user":"123","devices":[{"device_id":0,"key_index":null,"is_hosted":false},)"
                        R"({"device_id":7,"key_index":3,"is_hosted":true}],"timestamp":1700000000,"phash":null})");
  r.phash = "2:abc";
  r.raw_id = 42;
  EXPECT_EQ(to_json(r), R"({"user":"123","devices":[{"device_id":0,"key_index":null,"is_hosted":false},)"
                        R"({"device_id":7,"key_index":3,"is_hosted":true}],"timestamp":1700000000,"phash":"2:abc",)"
                        R"("raw_id":42})");
  auto back = device_list_record_from_json(to_json(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);

  // A device alone is written as it stands inside the record, up to the largest ids.
  r.devices.push_back({4294967295u, 4294967295u, true});
  const std::string text = to_json(r);
  for (const auto& d : r.devices) EXPECT_NE(text.find(to_json(d)), std::string::npos) << to_json(d);
  EXPECT_EQ(to_json(r.devices.back()), R"({"device_id":4294967295,"key_index":4294967295,"is_hosted":true})");
  EXPECT_EQ(to_json(DeviceInfo{4294967295u, 4294967295u, false}),
            R"({"device_id":4294967295,"key_index":4294967295,"is_hosted":false})");
}

struct ReadCase {
  const char* json;
  const char* error;  // nullptr: reads
};

TEST(StoreRecordsTest, DeviceListReaderIsStrict) {
  const std::vector<ReadCase> cases = {
      {R"({"timestamp":5,"devices":[{"device_id":3}],"user":"9","extra":{"x":[1,2]}})", nullptr},
      {R"({"user":"9","devices":[],"timestamp":-5,"phash":null,"raw_id":null})", nullptr},
      {R"(["9",[[3,null,true],[4,1]],5,"h",7])", nullptr},
      {R"({"user":"9","devices":[]})", "missing field `timestamp`"},
      {R"({"devices":[],"timestamp":1})", "missing field `user`"},
      {R"({"user":"9","user":"8","devices":[],"timestamp":1})", "duplicate field `user`"},
      {R"({"user":"9","devices":[{"device_id":1,"device_id":2}],"timestamp":1})", "duplicate field `device_id`"},
      {R"({"user":"9","devices":[{"key_index":1}],"timestamp":1})", "missing field `device_id`"},
      {R"({"user":"9","devices":[{"device_id":-1}],"timestamp":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"user":"9","devices":[{"device_id":4294967296}],"timestamp":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"user":"9","devices":[7],"timestamp":1})", "invalid type: integer `7`, expected struct DeviceInfo"},
      {R"({"user":"9","devices":{},"timestamp":1})", "invalid type: map, expected a sequence"},
      {R"({"user":9,"devices":[],"timestamp":1})", "invalid type: integer `9`, expected a string"},
      {R"({"user":"9","devices":[],"timestamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"("text")", "invalid type: string \"text\", expected struct DeviceListRecord"},
      {R"(["9",[]])", "invalid length 2, expected struct DeviceListRecord with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = device_list_record_from_json(c.json);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  auto array_form = device_list_record_from_json(R"(["9",[[3,null,true],[4,1]],5,"h",7])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, (DeviceListRecord{"9", {{3, std::nullopt, true}, {4, 1, false}}, 5, "h", 7}));
}

TEST(StoreRecordsTest, DeviceInfoDefaultsAndBadJson) {
  auto d = device_info_from_json(R"({"device_id":3})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DeviceInfo{3, std::nullopt, false}));
  EXPECT_FALSE(device_info_from_json(R"({"device_id":3)"));
  EXPECT_FALSE(device_info_from_json(R"({"device_id":3} x)"));
  // Deep nesting inside a skipped key is refused instead of recursing without bound.
  std::string deep = R"({"device_id":1,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = device_info_from_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

TEST(StoreRecordsTest, MsgSecretMergeRules) {
  EXPECT_EQ(merge_msg_secret_expiry(0, 500), 0);
  EXPECT_EQ(merge_msg_secret_expiry(500, 0), 0);
  EXPECT_EQ(merge_msg_secret_expiry(400, 500), 500);
  EXPECT_EQ(merge_msg_secret_expiry(500, 400), 500);
  EXPECT_EQ(merge_msg_secret_message_ts(7, 3), 7);
  EXPECT_EQ(merge_msg_secret_message_ts(3, 7), 7);
}

TEST(StoreRecordsTest, MsgSecretEntryDropsDeviceAndSharesTheChatText) {
  using oriel_binary::Jid;
  const std::vector<std::uint8_t> secret(32, 0xab);
  Jid chat = Jid::pn("15551234").with_device(3);
  auto self_sent = MsgSecretEntry::create(chat, Jid::pn("15551234").with_device(5), secret, "ID1", 9, 8);
  EXPECT_EQ(*self_sent.chat, "15551234@s.dezuzuvu.net");
  EXPECT_EQ(*self_sent.sender, "15551234@s.dezuzuvu.net");
  EXPECT_EQ(self_sent.msg_id, "ID1");
  EXPECT_EQ(self_sent.expires_at, 9);
  EXPECT_EQ(self_sent.message_ts, 8);
  EXPECT_EQ(std::vector<std::uint8_t>(self_sent.secret.span().begin(), self_sent.secret.span().end()), secret);

  Jid group = Jid::group("120363-99");
  auto in_group = MsgSecretEntry::create(group, Jid::lid("777").with_device(2), secret, "ID2", 0, 0);
  EXPECT_EQ(*in_group.sender, "777@lid");
  auto same = MsgSecretEntry::sender_id_for(group, in_group.chat, group);
  EXPECT_EQ(same.get(), in_group.chat.get());
}

}  // namespace
}  // namespace oriel::store
