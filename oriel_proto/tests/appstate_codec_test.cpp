#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel_proto/codec/appstate.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// Field `n` of wire type 2 holding `body`.
Bytes delimited(std::uint32_t n, const Bytes& body) {
  Bytes out;
  varint(out, n << 3 | 2);
  varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes varint_field(std::uint32_t n, std::uint64_t v) {
  Bytes out;
  varint(out, n << 3);
  varint(out, v);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AppStateCodec, PatchFieldsKeepWireOrderPresenceAndOpenOperation) {
  auto empty = codec::syncd_patch_decode(Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SyncdPatch{});

  // mutation(op 7), version 3, unknown fields 10 of wire types 0, 1, 2 and 5, mutation
  // (no op), mutation(REMOVE) with a record whose value occurs twice.
  const Bytes record = cat({delimited(2, delimited(1, Bytes{1, 2})), delimited(2, delimited(1, Bytes{9}))});
  const Bytes patch = cat({delimited(2, varint_field(1, 7)), delimited(1, varint_field(1, 3)), varint_field(10, 5),
                           Bytes{0x51, 1, 2, 3, 4, 5, 6, 7, 8}, delimited(10, Bytes{1, 2}), Bytes{0x55, 1, 2, 3, 4},
                           delimited(2, Bytes{}), delimited(2, cat({varint_field(1, 1), delimited(2, record)}))});
  auto got = codec::syncd_patch_decode(patch);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->mutations.size(), 3u);
  EXPECT_EQ(static_cast<std::int32_t>(*got->mutations[0].operation), 7);
  EXPECT_FALSE(got->mutations[1].operation);
  EXPECT_EQ(got->mutations[2].operation, SyncdMutation::Operation::REMOVE);
  EXPECT_EQ(got->mutations[2].record->value->blob, (Bytes{9}));  // the later occurrence wins
  EXPECT_EQ(got->version->version, 3u);
}

TEST(AppStateCodec, DefaultInstancesAreSharedAndEmpty) {
  EXPECT_EQ(&SyncdValue::default_instance(), &SyncdValue::default_instance());
  EXPECT_FALSE(SyncdValue::default_instance().blob);
  EXPECT_FALSE(SyncdVersion::default_instance().version);
  EXPECT_FALSE(KeyId::default_instance().id);
  EXPECT_EQ(SyncdRecord::default_instance(), SyncdRecord{});
  EXPECT_EQ(SyncdIndex::default_instance(), SyncdIndex{});
}

// Nesting `levels` deep in unknown groups of field 15 inside a patch.
Bytes deep_groups(int levels) {
  Bytes out;
  for (int i = 0; i < levels; ++i) out.push_back(0x7B);  // field 15, start group
  for (int i = 0; i < levels; ++i) out.push_back(0x7C);  // field 15, end group
  return out;
}

TEST(AppStateCodec, BadInputFailsWithTheRuntimeText) {
  Bytes huge_len = {0x0A};  // SyncdPatch field 1, a length of 2^31
  varint(huge_len, 1ull << 31);
  Bytes many_records;
  for (int i = 0; i < 600'000; ++i) many_records.insert(many_records.end(), {0x12, 0x00});
  struct Case {
    const char* name;
    std::expected<void, wire::DecodeError> (*run)(const Bytes&);
    Bytes input;
    std::string text;
  };
  auto patch = [](const Bytes& b) -> std::expected<void, wire::DecodeError> {
    auto r = codec::syncd_patch_decode(b);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto snapshot = [](const Bytes& b) -> std::expected<void, wire::DecodeError> {
    auto r = codec::syncd_snapshot_decode(b);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto data = [](const Bytes& b) -> std::expected<void, wire::DecodeError> {
    auto r = codec::sync_action_data_decode(b);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"version sent as bytes", patch, delimited(1, delimited(1, Bytes{1})),
       "wire type mismatch on field 1: expected 0, got 2"},
      {"action value sent as varint", data, varint_field(2, 1), "wire type mismatch on field 2: expected 2, got 0"},
      {"length of 2^31", patch, huge_len,
       "message length exceeds the size limit (2 GiB protobuf maximum, or a configured DecodeOptions limit)"},
      {"length one past the input", patch, Bytes{0x0A, 0x03, 0x08, 0x01}, "unexpected end of buffer"},
      {"depth 101", patch, deep_groups(101), "recursion limit exceeded"},
      {"over the element budget", snapshot, many_records, "element memory limit exceeded"},
      {"invalid UTF-8", patch, delimited(7, delimited(2, Bytes{0xFF})), "invalid UTF-8 in string field"},
  };
  for (const auto& c : cases) {
    auto r = c.run(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  EXPECT_TRUE(patch(deep_groups(100)));
}

TEST(AppStateCodec, ActionValueMembersAndDeviceCapabilities) {
  // Only the timestamp: no member allocated.
  auto only_ts = codec::sync_action_data_decode(delimited(2, varint_field(1, 1700)));
  ASSERT_TRUE(only_ts);
  EXPECT_EQ(only_ts->value->timestamp, 1700);
  SyncActionValue expected;
  expected.timestamp = 1700;
  EXPECT_EQ(*only_ts->value, expected);

  // star and pin together, fields 6 and 65 skipped, mute twice, device capabilities whose
  // field 1 is 3 (dropped) then field 5 is 2 with a user-has-avatar flag.
  const Bytes value = cat({varint_field(1, 5), delimited(2, varint_field(1, 1)), delimited(5, Bytes{}),
                           varint_field(6, 4), delimited(65, Bytes{1}), delimited(4, varint_field(1, 1)),
                           delimited(4, varint_field(2, 2)),
                           delimited(54, cat({varint_field(1, 3), varint_field(5, 2), delimited(4, varint_field(1, 7))}))});
  auto got = codec::sync_action_data_decode(cat({delimited(1, Bytes{'[', ']'}), delimited(2, value)}));
  ASSERT_TRUE(got) << got.error().message();
  const SyncActionValue& v = *got->value;
  EXPECT_TRUE(v.star_action);
  EXPECT_TRUE(v.pin_action);
  EXPECT_TRUE(v.mute_action);
  EXPECT_FALSE(v.contact_action);
  ASSERT_TRUE(v.device_capabilities);
  EXPECT_FALSE(v.device_capabilities->field_1);
  EXPECT_EQ(v.device_capabilities->field_5, DeviceCapabilities::Enum5::VALUE_2);
  EXPECT_EQ(v.device_capabilities->user_has_avatar->field_1, true);
  EXPECT_EQ(got->index, (Bytes{'[', ']'}));
}

TEST(AppStateCodec, ExternalBlobReferenceFields) {
  const Bytes ref = cat({delimited(1, Bytes{7}), delimited(2, Bytes{'/', 'p'}), varint_field(4, 99),
                         delimited(5, Bytes{5}), delimited(6, Bytes{6})});
  auto got = codec::external_blob_reference_decode(ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->direct_path, "/p");
  EXPECT_EQ(got->file_length, 99u);
  EXPECT_EQ(got->media_key, (Bytes{7}));
  auto mutations = codec::syncd_mutations_decode(delimited(1, varint_field(1, 0)));
  ASSERT_TRUE(mutations);
  EXPECT_EQ(mutations->mutations.at(0).operation, SyncdMutation::Operation::SET);
}

}  // namespace
}  // namespace oriel_proto
