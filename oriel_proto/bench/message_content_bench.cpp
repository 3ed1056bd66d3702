// Encode and decode of an image message whose context quotes a text message, and of a stored
// message envelope of about 2 KiB (extended text with a link preview, receipts, reactions):
// our records against the reference library's records of the same schema, in one run.
#include <cstdint>
#include <string>
#include <vector>

#include "history_oracle.pb.h"
#include "message_oracle.pb.h"
#include "oracle_fixture.hpp"
#include "oriel_proto/history.pb.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace oriel_proto;

// Times both codecs on an image message with a quoted text and on a stored group message with
// receipts and reactions. The builders use only fixed literals and the seeded byte generator
// below, so the encoded input is the same on every run and results can be compared between runs.
// Each record is wrapped in a static OracleFixture on first use, which throws if the reference
// library does not reproduce our bytes; the registered loops then share that fixture.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // The product is computed in unsigned 32-bit arithmetic and wraps, so any seed is valid, and
  // different seeds start from different states.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates. With seed 1, x starts at 2654435762 and steps to 1109331305, whose top
    // byte is 66.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

MessageKey key_of(std::string remote, bool from_me, std::string id, std::string participant = {}) {
  MessageKey k;
  k.remote_jid = std::move(remote);
  k.from_me = from_me;
  k.id = std::move(id);
  // An empty argument leaves the member unset; assigning an empty string to an optional member
  // would make it present and encode it with length zero.
  if (!participant.empty()) k.participant = std::move(participant);
  return k;
}

// An image in a group chat, replying to a text message of another participant.
Message image_message() {
  Message m;
  ImageMessage& img = m.image_message.emplace();
  img.field_1 = "https://mmg.dezuzuvu.net/o1/v/t62.7118-24/f1/m232/up-oil-image-3EB0C9F2A1?ccb=9-4&oh=01_Q5AaIA&oe=65F1A2B3";
  img.field_2 = "image/jpeg";
  img.field_3 = "The view from the ridge this morning, before the fog came in";
  img.field_4 = pattern(32, 1);   // plaintext hash
  img.field_5 = 184'233;          // file length
  img.field_6 = 1600;             // height
  img.field_7 = 1200;             // width
  img.field_8 = pattern(32, 2);   // media key
  img.field_9 = pattern(32, 3);   // encrypted-file hash
  img.field_11 = "/o1/v/t62.7118-24/f1/m232/up-oil-image-3EB0C9F2A1?ccb=9-4&oh=01_Q5AaIA&oe=65F1A2B3&_nc_sid=5e03e0";
  img.field_12 = 1'765'800'000;   // media key timestamp
  // The largest value in the image: with the four 32-byte patterns it makes 768 bytes of binary
  // data, which both codecs copy rather than parse.
  img.field_16 = pattern(640, 4); // jpeg thumbnail
  img.field_21 = pattern(32, 5);
  img.field_22 = {512, 2048, 8192};
  ContextInfo& ctx = img.context_info.emplace();
  ctx.field_1 = "3EB0A1B2C3D4E5F60718";                 // stanza id of the quoted message
  ctx.field_2 = "15551234567@s.dezuzuvu.net";           // its sender
  // The quoted message is a full Message nested inside the outer one, so encoding and decoding
  // re-enter the same record type at a deeper level.
  ctx.message.emplace().text =
      "Are we still on for the hike on Saturday? I can bring the map and some coffee.";
  ctx.mentioned_jid = {"15557654321@s.dezuzuvu.net"};
  ctx.expiration = 604'800;
  return m;
}

// A stored group message with its receipts and reactions, about 2 KiB encoded.
WebMessageInfo stored_message() {
  WebMessageInfo w;
  w.key.emplace() = key_of("120363025246125888@g.dz", false, "3EB0C431C26A1916E0A5A4", "15551234567@s.dezuzuvu.net");
  ExtendedTextMessage& text = w.message.emplace().extended_text_message.emplace();
  text.text =
      "Here is the write-up of last week's trip, with the route, the huts we stayed in and what we "
      "would do differently next time. Short version: start earlier, pack lighter, and book the "
      "second hut before the first weekend of the month. https://example.org/trips/ridge-2026";
  text.url = "https://example.org/trips/ridge-2026";
  text.field_5 = "Ridge traverse, three days";
  text.field_6 = "Route, huts, gear list and what we learned on the way";
  text.preview_type = ExtendedTextMessage::PreviewType::VALUE_0;
  text.field_16 = pattern(500, 6);  // link preview thumbnail
  ContextInfo& ctx = text.context_info.emplace();
  ctx.expiration = 604'800;
  ctx.mentioned_jid = {"15557654321@s.dezuzuvu.net", "15559876543@s.dezuzuvu.net"};
  w.message_timestamp = 1'765'800'123;
  w.field_4 = WebMessageInfo::Field4Enum::VALUE_4;  // status
  w.participant = "15551234567@s.dezuzuvu.net";
  w.push_name = "Robin";
  w.message_secret = pattern(32, 7);
  // The counter keeps the receipts distinct but equally long: i = 0 gives user 15550001000 with
  // times ending in 130 and 400, and i = 7 gives 15550001007 with 137 and 449.
  for (int i = 0; i < 8; ++i) {
    UserReceipt& r = w.user_receipt.emplace_back();
    r.field_1 = "1555000" + std::to_string(1000 + i) + "@s.dezuzuvu.net";
    r.field_2 = 1'765'800'130 + i;
    r.field_3 = 1'765'800'400 + 7 * i;
  }
  // Written as UTF-8 bytes, because our decoder checks text fields for valid UTF-8. The second
  // entry takes six bytes, the others four.
  const char* emoji[] = {"\xf0\x9f\x91\x8d", "\xe2\x9d\xa4\xef\xb8\x8f", "\xf0\x9f\x98\x82",
                         "\xf0\x9f\x98\xae", "\xf0\x9f\x99\x8f", "\xf0\x9f\x94\xa5"};
  // The bound must match the number of entries in emoji, which is indexed by i. The participants
  // repeat the first six receipt users.
  for (int i = 0; i < 6; ++i) {
    Reaction& r = w.reaction.emplace_back();
    r.message_key.emplace() = key_of("120363025246125888@g.dz", false, "3EB0D5E6F7A8B9C0D1E2" + std::to_string(i),
                                     "1555000" + std::to_string(1000 + i) + "@s.dezuzuvu.net");
    r.field_2 = emoji[i];
    r.field_4 = 1'765'800'500'000ull + 1000ull * i;
  }
  return w;
}

using ImageFixture = bench::OracleFixture<Message, oriel_oracle::Message>;
using StoredFixture = bench::OracleFixture<WebMessageInfo, oriel_oracle::WebMessageInfo>;

// Built on the first call, which a timed loop makes before its first iteration, so building and
// checking the fixture stay out of the measurement.
const ImageFixture& image() { static const ImageFixture f(image_message()); return f; }
const StoredFixture& stored() { static const StoredFixture f(stored_message()); return f; }

BENCHMARK(bench::encode_ours<image>)->Name("ImageQuotingText/Encode/ours");
BENCHMARK(bench::encode_reference<image>)->Name("ImageQuotingText/Encode/libprotobuf");
BENCHMARK(bench::decode_ours<image>)->Name("ImageQuotingText/Decode/ours");
BENCHMARK(bench::decode_reference<image>)->Name("ImageQuotingText/Decode/libprotobuf");
BENCHMARK(bench::encode_ours<stored>)->Name("WebMessageInfo2KiB/Encode/ours");
BENCHMARK(bench::encode_reference<stored>)->Name("WebMessageInfo2KiB/Encode/libprotobuf");
BENCHMARK(bench::decode_ours<stored>)->Name("WebMessageInfo2KiB/Decode/ours");
BENCHMARK(bench::decode_reference<stored>)->Name("WebMessageInfo2KiB/Decode/libprotobuf");

}  // namespace
