// Encode and decode of an interactive carousel with ten cards and of a message whose context
// carries a bot record with ten components: our records against the reference library's.
#include <string>
#include <vector>

#include "message_oracle.pb.h"
#include "oracle_fixture.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace oriel_proto;

// Builds a carousel message and a bot-metadata message by hand, then times encoding and decoding
// of both with our codec and with the reference library. Each builder's result goes into a
// function-local static OracleFixture, which encodes it once and throws unless the reference
// library parses those bytes and writes them back identically. The timed loops take the fixture
// function as a template argument, so both libraries work from the same record and the same bytes.
Message carousel_message() {
  Message m;
  InteractiveMessage& im = m.interactive_message.emplace();
  im.body.emplace().field_1 = "pick one of these";
  // The first emplace selects the oneof alternative and the second creates the record inside its
  // box; after the first alone there would be no record to fill.
  auto& c = im.kind.emplace<InteractiveMessage::kCarouselMessage>().emplace();
  for (int i = 0; i < 10; ++i) {
    // This reference holds only until the next emplace_back, which may reallocate the vector, so a
    // card is filled completely within its own iteration.
    InteractiveMessage& card = c.interactive_message.emplace_back();
    auto& h = card.header.emplace();
    h.field_1 = "card " + std::to_string(i);
    h.field_5 = true;
    auto& img = h.media.emplace<InteractiveMessage_Header::kImageMessage>().emplace();
    img.field_2 = "image/jpeg";
    card.body.emplace().field_1 = "a short description of the product on this card";
    card.footer.emplace().field_1 = "footer";
    auto& flow = card.kind.emplace<InteractiveMessage::kNativeFlowMessage>().emplace();
    auto& b = flow.native_flow_button.emplace_back();
    b.name = "quick_reply";
    b.field_2 = R"({"display_text":"Buy","id":"buy"})";
    flow.field_3 = 1;
  }
  c.field_2 = 1;
  return m;
}

Message bot_message() {
  Message m;
  m.text = "an answer";
  BotMetadata& b = m.message_context_info.emplace().bot_metadata.emplace();
  b.field_2 = "persona";
  b.bot_plugin_metadata.emplace().field_3 = "plugin";
  b.bot_session_metadata.emplace().field_1 = "session";
  b.bot_model_metadata.emplace().field_3 = "model";
  b.bot_capability_metadata.emplace().field_1 = {BotCapabilityMetadata::BotCapabilityType::VALUE_1,
                                                 BotCapabilityMetadata::BotCapabilityType::VALUE_65};
  b.bot_metrics_metadata.emplace().field_2 = BotMetricsEntryPoint::VALUE_56;
  b.bot_mode_selection_metadata.emplace().field_2 = {1, 2, 3};
  auto& step = b.bot_progress_indicator_metadata.emplace().bot_planning_step_metadata.emplace_back();
  step.field_1 = "searching";
  step.bot_planning_search_sources_metadata.emplace_back().field_3 = "https://example.org/";
  b.bot_sources_metadata.emplace().bot_source_item.emplace_back().field_2 = "https://example.org/a";
  b.bot_reminder_metadata.emplace().field_3 = "tomorrow";
  // The ull suffix widens the constant before the shift: 2^40 needs 41 bits, and shifting a 32-bit
  // int that far is undefined.
  b.bot_quota_metadata.emplace().bot_feature_quota_metadata.emplace_back().field_3 = 1ull << 40;
  return m;
}

using Fixture = bench::OracleFixture<Message, oriel_oracle::Message>;

const Fixture& carousel() { static const Fixture f(carousel_message()); return f; }
const Fixture& bot() { static const Fixture f(bot_message()); return f; }

BENCHMARK(bench::encode_ours<carousel>)->Name("Carousel10_Encode_Ours");
BENCHMARK(bench::encode_reference<carousel>)->Name("Carousel10_Encode_Reference");
BENCHMARK(bench::decode_ours<carousel>)->Name("Carousel10_Decode_Ours");
BENCHMARK(bench::decode_reference<carousel>)->Name("Carousel10_Decode_Reference");
BENCHMARK(bench::encode_ours<bot>)->Name("BotMetadata10_Encode_Ours");
BENCHMARK(bench::encode_reference<bot>)->Name("BotMetadata10_Encode_Reference");
BENCHMARK(bench::decode_ours<bot>)->Name("BotMetadata10_Decode_Ours");
BENCHMARK(bench::decode_reference<bot>)->Name("BotMetadata10_Decode_Reference");

}  // namespace

// Defines main for the program, so no other source linked with this one may define it too.
BENCHMARK_MAIN();
