// The history records: the stored message envelope and its sub-records, the history
// message and the LID migration payload. Decode rules, the closed enums (StubType's gap),
// fields without presence, nesting allowance and element budget, and the error texts.
#include "message_content_test_support.hpp"
#include "oriel_proto/history.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

constexpr Vector kWebMessageInfo[] = {
    {"empty input", RT<WebMessageInfo>, "", ""},
    {"stub type 230 is a member", RT<WebMessageInfo>, "C0 01 E6 01", "C0 01 E6 01"},
    {"stub type 229 is no member", RT<WebMessageInfo>, "C0 01 E5 01", ""},
    {"stub type 231 is no member", RT<WebMessageInfo>, "C0 01 E7 01", ""},
    {"stub type -1 is no member", RT<WebMessageInfo>, "C0 01 FF FF FF FF FF FF FF FF FF 01", ""},
    {"stub type 229 keeps the earlier member", RT<WebMessageInfo>, "C0 01 E4 01 C0 01 E5 01", "C0 01 E4 01"},
    {"field_4 6 is no member", RT<WebMessageInfo>, "20 06", ""},
    {"field_4 5", RT<WebMessageInfo>, "20 05", "20 05"},
    {"field_36 4 is no member", RT<WebMessageInfo>, "A0 02 04", ""},
    {"field_36 3", RT<WebMessageInfo>, "A0 02 03", "A0 02 03"},
    {"field_27 low 32 bits", RT<WebMessageInfo>, "D8 01 85 80 80 80 10", "D8 01 05"},
    {"timestamp keeps 64 bits", RT<WebMessageInfo>, "18 80 80 80 80 80 80 80 80 80 01",
     "18 80 80 80 80 80 80 80 80 80 01"},
    {"bool 2 reads true", RT<WebMessageInfo>, "80 01 02", "80 01 01"},
    {"bool 0 is present and false", RT<WebMessageInfo>, "80 01 00", "80 01 00"},
    {"two keys merge", RT<WebMessageInfo>, "0A 03 0A 01 61 0A 03 1A 01 62", "0A 06 0A 01 61 1A 01 62"},
    {"fields 7, 15, 53, 60 and 84 ignored", RT<WebMessageInfo>, "38 01 78 01 A8 03 01 E2 03 00 A0 05 01",
     ""},
    {"key as a varint", RT<WebMessageInfo>, "08 01",
     "error: wire type mismatch on field 1: expected 2, got 0"},
    {"timestamp length-delimited", RT<WebMessageInfo>, "1A 00",
     "error: wire type mismatch on field 3: expected 0, got 2"},
    {"push name of invalid UTF-8", RT<WebMessageInfo>, "9A 01 01 FF", "error: invalid UTF-8 in string field"},
    {"secret takes any bytes", RT<WebMessageInfo>, "8A 03 02 FF FE", "8A 03 02 FF FE"},
    {"string lists keep their own order", RT<WebMessageInfo>, "D2 01 01 61 E2 01 01 62 D2 01 01 63",
     "D2 01 01 61 D2 01 01 63 E2 01 01 62"},
    {"keep-in-chat occurrences merge", RT<WebMessageInfo>, "92 03 02 08 01 92 03 04 08 02 10 05",
     "92 03 04 08 02 10 05"},
    {"live location", RT<WebMessageInfo>, "F2 01 05 25 00 00 80 3F", "F2 01 05 25 00 00 80 3F"},
    {"a citation of invalid UTF-8 fails the whole envelope", RT<WebMessageInfo>, "C2 04 03 12 01 FF",
     "error: invalid UTF-8 in string field"},
    {"tag with field number 0", RT<WebMessageInfo>, "00 00", "error: invalid field number"},
    {"wire type 7", RT<WebMessageInfo>, "0F", "error: invalid wire type: 7"},
    {"unknown group skipped", RT<WebMessageInfo>, "3B 08 01 3C 18 00", "18 00"},
    {"group closed by another field", RT<WebMessageInfo>, "3B 44", "error: invalid end-group tag: field number 8"},
    {"overlong varint", RT<WebMessageInfo>, "18 FF FF FF FF FF FF FF FF FF FF 01",
     "error: varint exceeded maximum length of 10 bytes"},
};

TEST(WebMessageInfo, Vectors) { check_vectors(kWebMessageInfo); }

TEST(WebMessageInfo, ReadsTheFieldsThePlaceholderAnswerNeeds) {
  auto w = decoded<WebMessageInfo>(
      "0A 08 0A 01 63 10 01 1A 01 69 12 03 0A 01 74 18 E8 07 9A 01 02 70 6E");
  ASSERT_TRUE(w.key.has_value());
  EXPECT_EQ(w.key->remote_jid, "c");
  EXPECT_EQ(w.key->from_me, true);
  EXPECT_EQ(w.key->id, "i");
  ASSERT_TRUE(w.message.has_value());
  EXPECT_EQ(w.message->text, "t");
  EXPECT_EQ(w.message_timestamp, 1000u);
  EXPECT_EQ(w.push_name, "pn");
}

constexpr Vector kEnvelopeSubRecords[] = {
    {"payment field 4 11", RT<PaymentInfo>, "20 0B", "20 0B"},
    {"payment field 4 12 is no member", RT<PaymentInfo>, "20 0C", ""},
    {"payment field 10 31", RT<PaymentInfo>, "50 1F", "50 1F"},
    {"payment field 10 32 is no member", RT<PaymentInfo>, "50 20", ""},
    {"payment field 1 2 is no member", RT<PaymentInfo>, "08 02", ""},
    {"payment bool 2 reads true", RT<PaymentInfo>, "40 02", "40 01"},
    {"add-on context field 2 0 is no member", RT<MessageAddOnContextInfo>, "10 00", ""},
    {"add-on context field 2 3 is no member", RT<MessageAddOnContextInfo>, "10 03", ""},
    {"add-on context field 2 2", RT<MessageAddOnContextInfo>, "10 02", "10 02"},
    {"event response field 1 4 is no member", RT<EventResponseMessage>, "08 04", ""},
    {"event response field 3 low 32 bits", RT<EventResponseMessage>, "18 81 80 80 80 10", "18 01"},
    {"poll vote elements in order", RT<PollVoteMessage>, "0A 01 61 0A 00 0A 01 62", "0A 01 61 0A 00 0A 01 62"},
    {"media data of invalid UTF-8", RT<MediaData>, "0A 02 FF FE", "error: invalid UTF-8 in string field"},
    {"media data as a varint", RT<MediaData>, "08 01",
     "error: wire type mismatch on field 1: expected 2, got 0"},
    {"poll name hash bytes", RT<PollAdditionalMetadata::PollNameHashHistoryEntry>, "12 02 FF FE",
     "12 02 FF FE"},
    {"keep-in-chat field 1 3 is no member", RT<KeepInChat>, "08 03", ""},
    {"keep-in-chat 2 then 7 keeps 2", RT<KeepInChat>, "08 02 08 07", "08 02"},
    {"pin-in-chat field 1 3 is no member", RT<PinInChat>, "08 03", ""},
    {"add-on field 1 4", RT<MessageAddOn>, "08 04", "08 04"},
    {"add-on field 1 5 is no member", RT<MessageAddOn>, "08 05", ""},
    {"add-on field 5 5", RT<MessageAddOn>, "28 05", "28 05"},
    {"add-on field 5 6 is no member", RT<MessageAddOn>, "28 06", ""},
    {"bundle info field 2 5", RT<GroupHistoryBundleInfo>, "10 05", "10 05"},
    {"bundle info field 2 6 is no member", RT<GroupHistoryBundleInfo>, "10 06", ""},
    {"reaction bool 2 reads true", RT<Reaction>, "28 02", "28 01"},
    {"receipt lists keep their own order", RT<UserReceipt>, "2A 01 61 32 01 62 2A 01 63",
     "2A 01 61 2A 01 63 32 01 62"},
    {"legacy message keeps both records", RT<LegacyMessage>, "0A 00 12 00", "0A 00 12 00"},
    {"two poll votes in a poll update merge", RT<PollUpdate>, "12 03 0A 01 61 12 03 0A 01 62",
     "12 06 0A 01 61 0A 01 62"},
};

TEST(WebMessageInfoSubRecords, Vectors) { check_vectors(kEnvelopeSubRecords); }

// Fields without presence read as empty or 0 when the input lacks them.
TEST(WebMessageInfoSubRecords, SingularFieldsReadAsEmpty) {
  auto c = decoded<Citation>("0A 01 61");
  EXPECT_EQ(c.field_1, "a");
  EXPECT_EQ(c.field_2, "");
  EXPECT_EQ(c.field_4, "");
  EXPECT_EQ(decoded<UserReceipt>("10 01").field_1, "");
  auto f44 = decoded<WebMessageInfo::Field44Message>("");
  EXPECT_EQ(f44.field_44, 0u);
  EXPECT_FALSE(f44.field_45.has_value());
  auto set = decoded<WebMessageInfo::Field44Message>("E0 02 07 E8 02 00");
  EXPECT_EQ(set.field_44, 7u);
  EXPECT_EQ(set.field_45, 0u);
}

constexpr Vector kHistoryMessageAndLid[] = {
    {"empty history message", RT<HistorySyncMsg>, "", ""},
    {"two envelope occurrences merge", RT<HistorySyncMsg>, "0A 05 0A 03 0A 01 61 0A 02 18 07",
     "0A 07 0A 03 0A 01 61 18 07"},
    {"field 2 length-delimited", RT<HistorySyncMsg>, "12 00",
     "error: wire type mismatch on field 2: expected 0, got 2"},
    {"envelope length of 2^31", RT<HistorySyncMsg>, "0A 80 80 80 80 08",
     "error: message length exceeds the size limit (2 GiB protobuf maximum, or a configured DecodeOptions "
     "limit)"},
    {"envelope length past the end", RT<HistorySyncMsg>, "0A 05 00", "error: unexpected end of buffer"},
    {"empty payload", RT<LIDMigrationMappingSyncPayload>, "", ""},
    {"three mappings in order", RT<LIDMigrationMappingSyncPayload>, "0A 02 08 01 0A 02 08 02 0A 02 08 03 10 09",
     "0A 02 08 01 0A 02 08 02 0A 02 08 03 10 09"},
    {"a mapping as a varint", RT<LIDMigrationMappingSyncPayload>, "08 01",
     "error: wire type mismatch on field 1: expected 2, got 0"},
    {"latest_lid 0 stays present", RT<LIDMigrationMapping>, "08 05 18 00", "08 05 18 00"},
};

TEST(HistorySyncMsgAndLidPayload, Vectors) { check_vectors(kHistoryMessageAndLid); }

TEST(HistorySyncMsgAndLidPayload, MappingFieldsWithoutPresence) {
  auto m = decoded<LIDMigrationMapping>("08 05");
  EXPECT_EQ(m.pn, 5u);
  EXPECT_EQ(m.assigned_lid, 0u);
  EXPECT_FALSE(m.latest_lid.has_value());
  auto explicit_zero = decoded<LIDMigrationMapping>("08 05 18 00");
  EXPECT_EQ(explicit_zero.latest_lid, 0u);
}

// Entered as a nested field with an allowance of 1, the envelope reads its own scalars and
// fails at its first sub-record; with 0 it fails at once.
TEST(HistorySyncMsgAndLidPayload, NestingAllowance) {
  Bytes scalars = hex("0A 05 18 07 80 01 00");
  EXPECT_TRUE(decode<HistorySyncMsg>(std::span<const std::uint8_t>(scalars), {1, wire::kElementBudget}).has_value());
  Bytes with_key = hex("0A 06 18 07 0A 02 0A 00");
  auto deep = decode<HistorySyncMsg>(std::span<const std::uint8_t>(with_key), {1, wire::kElementBudget});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  auto none = decode<HistorySyncMsg>(std::span<const std::uint8_t>(scalars), {0, wire::kElementBudget});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "recursion limit exceeded");
}

// A payload with more mappings than the element budget covers fails with the budget's error.
TEST(HistorySyncMsgAndLidPayload, ElementBudget) {
  std::size_t fits = wire::kElementBudget / sizeof(LIDMigrationMapping);
  Bytes in;
  for (std::size_t i = 0; i <= fits; ++i) {
    in.push_back(0x0A);
    in.push_back(0x00);
  }
  auto over = decode<LIDMigrationMappingSyncPayload>(std::span<const std::uint8_t>(in));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "element memory limit exceeded");
  in.resize(2 * fits);
  auto at = decode<LIDMigrationMappingSyncPayload>(std::span<const std::uint8_t>(in));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->mappings.size(), fits);
}

}  // namespace
