// The message-level context (with its secret) and the per-content context with its
// sub-records: byte-exact encodings, closed enums, merging of repeated occurrences,
// packed lists read in either form, and the splice of a context into an encoded envelope.
#include "message_content_test_support.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

constexpr Vector kMessageContextInfo[] = {
    {"nothing set", RT<MessageContextInfo>, "", ""},
    {"empty limit_sharing_13", RT<MessageContextInfo>, "6A 00", "6A 00"},
    {"field_2 -1 takes ten bytes", RT<MessageContextInfo>, "10 FF FF FF FF FF FF FF FF FF 01",
     "10 FF FF FF FF FF FF FF FF FF 01"},
    {"field_5 max takes five bytes", RT<MessageContextInfo>, "28 FF FF FF FF 0F", "28 FF FF FF FF 0F"},
    {"field_9 0 is no member", RT<MessageContextInfo>, "48 00", ""},
    {"field_9 3 is no member", RT<MessageContextInfo>, "48 03", ""},
    {"field_9 keeps its earlier member", RT<MessageContextInfo>, "48 02 48 03", "48 02"},
    {"field_16 2 is no member", RT<MessageContextInfo>, "80 01 02", ""},
    {"association field 1 21 is no member", RT<MessageContextInfo>, "52 02 08 15", "52 00"},
    {"association field 1 20 is a member", RT<MessageContextInfo>, "52 02 08 14", "52 02 08 14"},
    {"limit sharing field 2 4 is no member", RT<MessageContextInfo>, "6A 02 10 04", "6A 00"},
    {"field_11 2 reads true", RT<MessageContextInfo>, "58 02", "58 01"},
    {"fields 18 and above dropped", RT<MessageContextInfo>, "90 01 01 1A 00", "1A 00"},
    {"secret takes any bytes", RT<MessageContextInfo>, "1A 02 FF FE", "1A 02 FF FE"},
    {"device list metadata as a varint", RT<MessageContextInfo>, "08 00",
     "error: wire type mismatch on field 1: expected 2, got 0"},
    {"field_12 checks UTF-8", RT<MessageContextInfo>, "62 01 FF", "error: invalid UTF-8 in string field"},
    {"thread ids in order", RT<MessageContextInfo>, "7A 02 08 01 7A 00", "7A 02 08 01 7A 00"},
    {"device lists read unpacked, written packed", RT<DeviceListMetadata>, "18 01 18 02 18 03",
     "1A 03 01 02 03"},
    {"packed and unpacked runs append", RT<DeviceListMetadata>, "1A 02 01 02 18 03 52 01 07",
     "1A 03 01 02 03 52 01 07"},
    {"an empty packed run writes nothing", RT<DeviceListMetadata>, "1A 00", ""},
    {"device list fields 6 and 7 dropped", RT<DeviceListMetadata>, "30 01 3A 00 10 01", "10 01"},
};

TEST(MessageContextInfo, Vectors) { check_vectors(kMessageContextInfo); }

// Merging encoded context into an existing record appends lists and merges records.
TEST(MessageContextInfo, MergeAppendsThreadIdsAndKeepsEarlierFields) {
  MessageContextInfo base = decoded<MessageContextInfo>("7A 02 08 01 28 07");
  Bytes more = hex("7A 02 08 02 7A 00 1A 01 61");
  ASSERT_TRUE(merge_from(base, std::span<const std::uint8_t>(more)).has_value());
  ASSERT_EQ(base.thread_id.size(), 3u);
  EXPECT_EQ(encoded(base), to_hex(hex("1A 01 61 28 07 7A 02 08 01 7A 02 08 02 7A 00")));
}

// A failing merge keeps what it merged before the error.
TEST(MessageContextInfo, FailedMergeKeepsEarlierFields) {
  MessageContextInfo base;
  Bytes bad = hex("7A 00 1A 01 61 08 00");
  auto r = merge_from(base, std::span<const std::uint8_t>(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "wire type mismatch on field 1: expected 2, got 0");
  EXPECT_EQ(base.thread_id.size(), 1u);
  ASSERT_TRUE(base.message_secret.has_value());
}

// The send path's splice: tag 9A 02, the context's size, its bytes, appended to an
// encoded envelope that already carries a context. The envelope decodes one merged record.
TEST(MessageContextInfo, SplicedContextMergesIntoTheEnvelopesOwn) {
  Message m = decoded<Message>("0A 01 61 9A 02 05 1A 01 61 28 01");
  MessageContextInfo token;
  token.message_secret = Bytes(32, 0xAB);
  token.field_8 = 2;
  Bytes bytes = encode(m);
  Bytes ctx = encode(token);
  bytes.push_back(0x9A);
  bytes.push_back(0x02);
  bytes.push_back(static_cast<std::uint8_t>(encoded_len(token)));
  bytes.insert(bytes.end(), ctx.begin(), ctx.end());
  auto back = decode<Message>(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->message_context_info.has_value());
  const MessageContextInfo& c = *back->message_context_info;
  EXPECT_EQ(c.message_secret, Bytes(32, 0xAB));
  EXPECT_EQ(c.field_5, 1u);
  EXPECT_EQ(c.field_8, 2);
}

constexpr Vector kContextInfo[] = {
    {"nothing set", RT<ContextInfo>, "", ""},
    {"empty context inside a carrier", RT<ExtendedTextMessage>, "8A 01 00", "8A 01 00"},
    {"empty field_1", RT<ContextInfo>, "0A 00", "0A 00"},
    {"is_forwarded false", RT<ContextInfo>, "B0 01 00", "B0 01 00"},
    {"is_forwarded 2 reads true", RT<ContextInfo>, "B0 01 02", "B0 01 01"},
    {"expiration one week", RT<ContextInfo>, "C8 01 80 F5 24", "C8 01 80 F5 24"},
    {"expiration max", RT<ContextInfo>, "C8 01 FF FF FF FF 0F", "C8 01 FF FF FF FF 0F"},
    {"expiration low 32 bits", RT<ContextInfo>, "C8 01 85 80 80 80 10", "C8 01 05"},
    {"field_26 2^63", RT<ContextInfo>, "D0 01 80 80 80 80 80 80 80 80 80 01",
     "D0 01 80 80 80 80 80 80 80 80 80 01"},
    {"field 71 2 is no member", RT<ContextInfo>, "B8 04 02", ""},
    {"field 57 5 is no member", RT<ContextInfo>, "C8 03 05", ""},
    {"field 57 keeps its earlier member", RT<ContextInfo>, "C8 03 04 C8 03 05", "C8 03 04"},
    {"field 59 9 is no member", RT<ContextInfo>, "D8 03 09", ""},
    {"field 64 6 is no member", RT<ContextInfo>, "80 04 06", ""},
    {"field 67 6 is no member", RT<ContextInfo>, "98 04 06", ""},
    {"field 77 3 is no member", RT<ContextInfo>, "E8 04 03", ""},
    {"three mentions in order", RT<ContextInfo>, "7A 01 61 7A 00 7A 01 62", "7A 01 61 7A 00 7A 01 62"},
    {"empty group mention", RT<ContextInfo>, "C2 02 00", "C2 02 00"},
    {"status attribution elements", RT<ContextInfo>, "8A 04 00 8A 04 02 08 01", "8A 04 00 8A 04 02 08 01"},
    {"two quoted messages merge", RT<ContextInfo>, "1A 03 0A 01 61 1A 02 32 00", "1A 05 0A 01 61 32 00"},
    {"fields not in the table dropped", RT<ContextInfo>,
     "28 01 80 01 01 A0 02 01 D0 02 01 A0 03 01 A8 03 01 E8 03 01 80 05 01", ""},
    {"mention as a varint", RT<ContextInfo>, "78 00",
     "error: wire type mismatch on field 15: expected 2, got 0"},
    {"mention of invalid UTF-8", RT<ContextInfo>, "7A 01 FF", "error: invalid UTF-8 in string field"},
    {"fields 44 and 75 share one form", RT<ContextInfo>, "DA 04 02 0A 00 E2 02 02 0A 00",
     "E2 02 02 0A 00 DA 04 02 0A 00"},
    {"written in ascending order", RT<ContextInfo>, "FA 04 00 0A 00 7A 00 C8 01 01",
     "0A 00 7A 00 C8 01 01 FA 04 00"},
};

TEST(ContextInfo, Vectors) { check_vectors(kContextInfo); }

constexpr Vector kContextSubRecords[] = {
    {"action link empty field_1", RT<ActionLink>, "0A 00", "0A 00"},
    {"newsletter info field_4 2", RT<ContextInfo::ForwardedNewsletterMessageInfo>, "20 02", "20 02"},
    {"newsletter info field_4 0 is no member", RT<ContextInfo::ForwardedNewsletterMessageInfo>, "20 00", ""},
    {"newsletter info field_4 4 is no member", RT<ContextInfo::ForwardedNewsletterMessageInfo>,
     "20 03 20 04", "20 03"},
    {"newsletter info int32 -1", RT<ContextInfo::ForwardedNewsletterMessageInfo>,
     "10 FF FF FF FF FF FF FF FF FF 01", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"feature eligibilities all false", RT<ContextInfo::FeatureEligibilities>,
     "08 00 10 00 18 00 20 00 28 00", "08 00 10 00 18 00 20 00 28 00"},
    {"member label field_2 2^63", RT<MemberLabel>, "10 80 80 80 80 80 80 80 80 80 01",
     "10 80 80 80 80 80 80 80 80 80 01"},
    {"disappearing mode field 1 4 is no member", RT<DisappearingMode>, "08 04", ""},
    {"disappearing mode field 2 6 is no member", RT<DisappearingMode>, "10 06", ""},
    {"media domain field 1 3 is no member", RT<MediaDomainInfo>, "08 03", ""},
    {"status audience field 1 2 is no member", RT<ContextInfo::StatusAudienceMetadata>, "08 02", ""},
    {"url map three elements", RT<UrlTrackingMap>, "0A 00 0A 00 0A 00", "0A 00 0A 00 0A 00"},
    {"url map element uint32 max", RT<UrlTrackingMap::UrlTrackingMapElement>, "20 FF FF FF FF 0F",
     "20 FF FF FF FF 0F"},
    {"url map element low 32 bits", RT<UrlTrackingMap::UrlTrackingMapElement>, "20 87 80 80 80 10", "20 07"},
    {"quoted messages stay apart", RT<ContextInfo::QuestionReplyQuotedMessage>, "1A 00 12 00 08 01",
     "08 01 12 00 1A 00"},
    {"ad reply two-byte tags", RT<ContextInfo::AdReplyInfo>, "8A 01 00 82 01 00", "82 01 00 8A 01 00"},
    {"ad reply field_2 3 is no member", RT<ContextInfo::AdReplyInfo>, "10 03", ""},
    {"external ad reply field_3 3 keeps 1", RT<ContextInfo::ExternalAdReplyInfo>, "18 01 18 03", "18 01"},
    {"external ad reply field_25 2 is no member", RT<ContextInfo::ExternalAdReplyInfo>, "C8 01 02", ""},
    {"external ad reply int32 -1", RT<ContextInfo::ExternalAdReplyInfo>,
     "E8 01 FF FF FF FF FF FF FF FF FF 01", "E8 01 FF FF FF FF FF FF FF FF FF 01"},
    {"external ad reply bool 2 reads true", RT<ContextInfo::ExternalAdReplyInfo>, "80 01 02", "80 01 01"},
    {"pills in order", RT<ContextInfo::BusinessInteractionPills>, "12 00 12 02 08 0C 12 00",
     "12 00 12 02 08 0C 12 00"},
    {"pill field_1 13 is no member", RT<ContextInfo::BusinessInteractionPills::Pill>, "08 0D", ""},
    {"parameters float", RT<ContextInfo::DataSharingContext::Parameters>, "25 00 00 80 3F",
     "25 00 00 80 3F"},
    {"parameters nested three deep", RT<ContextInfo::DataSharingContext::Parameters>,
     "2A 06 2A 04 2A 02 0A 00", "2A 06 2A 04 2A 02 0A 00"},
    {"parameters float as a varint", RT<ContextInfo::DataSharingContext::Parameters>, "20 00",
     "error: wire type mismatch on field 4: expected 5, got 0"},
};

TEST(ContextSubRecords, Vectors) { check_vectors(kContextSubRecords); }

constexpr Vector kStatusAttribution[] = {
    {"nothing set", RT<StatusAttribution>, "", ""},
    {"empty RL attribution", RT<StatusAttribution>, "3A 00", "3A 00"},
    {"field 7 then 8 keeps 8", RT<StatusAttribution>, "3A 00 42 00", "42 00"},
    {"the same member merges", RT<StatusAttribution>, "1A 02 08 01 1A 02 12 00", "1A 04 08 01 12 00"},
    {"3, 4, 3 keeps the last 3 alone", RT<StatusAttribution>, "1A 02 08 01 22 00 1A 02 12 00",
     "1A 02 12 00"},
    {"the group is written after fields 1 and 2", RT<StatusAttribution>, "3A 00 12 00 08 01",
     "08 01 12 00 3A 00"},
    {"field 1 12 is no member", RT<StatusAttribution>, "08 0C", ""},
    {"reshare field 1 5 is no member", RT<StatusAttribution::StatusReshare>, "08 05", ""},
    {"external share field 2 12 is a member", RT<StatusAttribution::ExternalShare>, "10 0C", "10 0C"},
    {"external share field 2 13 is no member", RT<StatusAttribution::ExternalShare>, "10 0D", ""},
    {"RL attribution field 1 4 is no member", RT<StatusAttribution::RLAttribution>, "08 04", ""},
    {"AI attribution field 1 2 is no member", RT<StatusAttribution::AiCreatedAttribution>, "08 02", ""},
    {"music field 6 false", RT<StatusAttribution::Music>, "30 00", "30 00"},
    {"reshare metadata int32 -1", RT<StatusAttribution::StatusReshare>,
     "12 0B 08 FF FF FF FF FF FF FF FF FF 01", "12 0B 08 FF FF FF FF FF FF FF FF FF 01"},
    {"fields 9 and above dropped", RT<StatusAttribution>, "4A 00 50 01", ""},
    {"group status field 2 dropped", RT<StatusAttribution::GroupStatus>, "12 00", ""},
    {"a failing new member fails the decode", RT<StatusAttribution>, "1A 00 22 02 0A FF",
     "error: unexpected end of buffer"},
};

TEST(StatusAttribution, Vectors) { check_vectors(kStatusAttribution); }

}  // namespace
