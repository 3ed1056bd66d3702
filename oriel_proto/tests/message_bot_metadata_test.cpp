// Bot and AI metadata: the bot metadata record and its components, the AI rich response
// content, and round trips and memory bounds over built records.
#include "message_content_test_support.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

const Vector kBotMetadata[] = {
    {"mode selection enums packed in, unpacked out", RT<BotModeSelectionMetadata>, "0A 03 00 01 02", "08 00 08 01"},
    {"mode selection uint32 list packed in", RT<BotModeSelectionMetadata>, "12 03 01 02 03", "10 01 10 02 10 03"},
    {"capability list packed in", RT<BotCapabilityMetadata>, "0A 03 00 41 42", "08 00 08 41"},
    {"capability list unpacked, 66 dropped", RT<BotCapabilityMetadata>, "08 41 08 42 08 00", "08 41 08 00"},
    {"metrics entry point gaps", RT<BotMetricsMetadata>, "10 2A 10 2D", "10 2D"},
    {"metrics entry point 56 kept, 57 dropped", RT<BotMetricsMetadata>, "10 38 10 39", "10 38"},
    {"metrics field 3 has no 0", RT<BotMetricsMetadata>, "18 00 18 06", ""},
    {"metrics field 3 value 5", RT<BotMetricsMetadata>, "18 05", "18 05"},
    {"reminder enums without 0", RT<BotReminderMetadata>, "10 00 28 00 10 04 28 05", "10 04 28 05"},
    {"linked account single value 0", RT<BotLinkedAccountsMetadata>, "0A 02 08 01 0A 02 08 00", "0A 00 0A 02 08 00"},
    {"rendering config double keeps its bytes", RT<BotRenderingConfigMetadata>, "11 00 00 00 00 00 00 F0 3F", "11 00 00 00 00 00 00 F0 3F"},
    {"signature proof bytes list", RT<BotSignatureVerificationUseCaseProof>, "22 01 FF 22 00 10 03 08 FF FF FF FF 0F",
     "08 FF FF FF FF FF FF FF FF FF 01 10 03 22 01 FF 22 00"},
    {"planning steps nest", RT<BotProgressIndicatorMetadata>, "12 08 1A 02 10 03 3A 02 1A 00", "12 08 1A 02 10 03 3A 02 1A 00"},
    {"planning step enum 4 dropped", RT<BotProgressIndicatorMetadata>, "12 02 20 04", "12 00"},
    {"quota element enum 2 dropped", RT<BotQuotaMetadata>, "0A 04 08 02 10 07", "0A 02 10 07"},
    {"keyword strings list", RT<BotRenderingMetadata>, "0A 06 12 01 61 12 01 62", "0A 06 12 01 61 12 01 62"},
    {"media enum without 0", RT<BotMemuMetadata>, "0A 02 38 00", "0A 00"},
    {"record field 3 with a varint", RT<BotMetadata>, "18 00", "error: wire type mismatch on field 3: expected 2, got 0"},
    {"no field 1", RT<BotMetadata>, "0A 00", ""},
    {"field 999 bytes", RT<BotMetadata>, "BA 3E 01 FF", "BA 3E 01 FF"},
    {"components in field order", RT<BotMetadata>, "D2 02 00 1A 00 12 01 61 CA 02 00", "12 01 61 1A 00 CA 02 00 D2 02 00"},
    {"string not UTF-8", RT<BotMetadata>, "12 01 FF", "error: invalid UTF-8 in string field"},
    {"truncated component", RT<BotMetadata>, "1A 03 1A 00", "error: unexpected end of buffer"},
    {"in the message context", RT<MessageContextInfo>, "3A 04 12 02 68 69", "3A 04 12 02 68 69"},
    {"image URL record at 39", RT<BotMetadata>, "BA 02 02 0A 00", "BA 02 02 0A 00"},
};
TEST(BotMetadataRecord, Vectors) { check_vectors(kBotMetadata); }

const Vector kRichResponse[] = {
    {"rich response in the envelope", RT<Message>, "8A 06 04 08 01 12 00", "8A 06 04 08 01 12 00"},
    {"rich response enum 2 dropped", RT<AIRichResponseMessage>, "08 02", ""},
    {"sub-message enum 9 kept, 10 dropped", RT<AIRichResponseMessage>, "12 04 08 09 08 0A", "12 02 08 09"},
};
TEST(AIRichResponse, Vectors) { check_vectors(kRichResponse); }

// A carousel of ten cards and a bot record with ten components, built in memory: encoding and
// decoding give back an equal record.
InteractiveMessage carousel(int cards) {
  InteractiveMessage m;
  m.body.emplace().field_1 = "pick one";
  auto& c = m.kind.emplace<InteractiveMessage::kCarouselMessage>().emplace();
  for (int i = 0; i < cards; ++i) {
    InteractiveMessage& card = c.interactive_message.emplace_back();
    auto& h = card.header.emplace();
    h.field_1 = "card " + std::to_string(i);
    h.field_5 = i % 2 == 0;
    h.media.emplace<InteractiveMessage_Header::kImageMessage>().emplace();
    auto& flow = card.kind.emplace<InteractiveMessage::kNativeFlowMessage>().emplace();
    flow.native_flow_button.emplace_back().name = "quick_reply";
    flow.field_3 = -i;
    card.context_info.emplace();
  }
  c.field_3 = InteractiveMessage_CarouselMessage::Field3Type::VALUE_2;
  return m;
}

BotMetadata ten_components() {
  BotMetadata b;
  b.field_2 = "persona";
  b.bot_plugin_metadata.emplace().field_6 = 0x80000000u;
  b.bot_session_metadata.emplace().field_2 = BotSessionMetadata::Field2Type::VALUE_7;
  b.bot_model_metadata.emplace().field_3 = "model";
  b.bot_capability_metadata.emplace().field_1 = {BotCapabilityMetadata::BotCapabilityType::VALUE_0,
                                                 BotCapabilityMetadata::BotCapabilityType::VALUE_65};
  b.bot_metrics_metadata.emplace().field_2 = BotMetricsEntryPoint::VALUE_56;
  b.bot_mode_selection_metadata.emplace().field_2 = {1, 2, 3};
  b.bot_progress_indicator_metadata.emplace().bot_planning_step_metadata.emplace_back().field_5 = true;
  b.bot_sources_metadata.emplace().bot_source_item.emplace_back().field_6 = 9;
  b.bot_reminder_metadata.emplace().field_5 = BotReminderMetadata::Field5Type::VALUE_5;
  b.bot_quota_metadata.emplace().bot_feature_quota_metadata.emplace_back().field_3 = 1ull << 40;
  b.field_999 = {0xFF, 0x00};
  return b;
}

TEST(BusinessAndBotRoundTrip, BuiltRecordsComeBackEqual) {
  Message m;
  m.interactive_message.emplace() = carousel(10);
  m.message_context_info.emplace().bot_metadata.emplace() = ten_components();
  auto bytes = encode(m);
  EXPECT_EQ(encoded_len(m), bytes.size());
  auto back = decode<Message>(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(encode(*back), bytes);
}

// Cards each holding an empty context cost a card and a context in memory for four input bytes;
// the element budget stops the decode before that memory grows past it.
TEST(BusinessAndBotRoundTrip, CarouselOfEmptyContextsStaysWithinTheBudget) {
  auto carousel_bytes = [](std::size_t n) {
    Bytes cards;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t card[] = {0x0A, 0x02, 0x7A, 0x00};
      cards.insert(cards.end(), std::begin(card), std::end(card));
    }
    Bytes carousel = {0x3A};
    std::uint64_t len = cards.size();
    while (len >= 0x80) { carousel.push_back(static_cast<std::uint8_t>(len | 0x80)); len >>= 7; }
    carousel.push_back(static_cast<std::uint8_t>(len));
    carousel.insert(carousel.end(), cards.begin(), cards.end());
    return carousel;
  };
  std::size_t per_card = sizeof(InteractiveMessage) + sizeof(ContextInfo);
  Bytes big = carousel_bytes(wire::kElementBudget / per_card + 1);
  auto m = decode<InteractiveMessage>(std::span<const std::uint8_t>(big));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "element memory limit exceeded");

  Bytes small = carousel_bytes(100);
  auto ok = decode<InteractiveMessage>(std::span<const std::uint8_t>(small));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(encode(*ok), small);
}

// Payments and templates nest through whole messages; the depth limit bounds them.
TEST(BusinessAndBotRoundTrip, NestedPaymentsHitTheDepthLimit) {
  auto chain = [](int hops) {
    Message m;
    for (int i = 0; i < hops; ++i) {
      Message outer;
      outer.send_payment_message.emplace().message.emplace() = std::move(m);
      m = std::move(outer);
    }
    return encode(m);
  };
  auto shallow = chain(10);
  EXPECT_TRUE(decode<Message>(std::span<const std::uint8_t>(shallow)).has_value());
  auto deep = chain(60);
  auto r = decode<Message>(std::span<const std::uint8_t>(deep));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

}  // namespace
