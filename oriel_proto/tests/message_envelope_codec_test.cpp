// Byte-level behaviour of the message envelope and the core content kinds: every record is
// checked by decoding wire bytes and re-encoding them, or by the decode error they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_proto {
namespace {

using testing::concat;
using testing::hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Key and length prefix of a length-delimited field, then the body.
Bytes field(std::uint32_t number, const Bytes& body) {
  Bytes out;
  std::uint8_t buf[10];
  out.insert(out.end(), buf, wire::write_varint(buf, (number << 3) | 2));
  out.insert(out.end(), buf, wire::write_varint(buf, body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Case {
  const char* name;
  std::uint32_t envelope_field;  // 0: the bytes are the envelope itself
  const char* in;                // hex
  const char* out;               // hex of the re-encoding, or nullptr when decoding fails
  const char* error;             // the decode error text when `out` is nullptr
};

// Each case is decoded as a whole Message; a nested body is wrapped in its envelope field.
const Case kCases[] = {
    // The envelope and the shared rules.
    {"empty input", 0, "", "", nullptr},
    {"empty text has explicit presence", 0, "0a 00", "0a 00", nullptr},
    {"text with wire type 0", 0, "08 01", nullptr, "wire type mismatch on field 1: expected 2, got 0"},
    {"unknown field 17 as varint", 0, "88 01 05", "", nullptr},
    {"unknown numbers of every wire type", 0, "8a 01 00 a0 03 01 e5 06 01 02 03 04 c1 0c 01 02 03 04 05 06 07 08 0a 01 41",
     "0a 01 41", nullptr},
    {"field number 0", 0, "00", nullptr, "invalid field number"},
    {"wire type 7", 0, "0f", nullptr, "invalid wire type: 7"},
    {"stray end-group", 0, "8c 01", nullptr, "invalid wire type: 4"},
    {"truncated text", 0, "0a 05 41", nullptr, "unexpected end of buffer"},
    {"invalid UTF-8 text", 0, "0a 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"nested length of 2 GiB", 0, "1a 80 80 80 80 08", nullptr,
     "message length exceeds the size limit (2 GiB protobuf maximum, or a configured DecodeOptions limit)"},
    {"overlong varint", 0, "88 01 80 80 80 80 80 80 80 80 80 80 01", nullptr,
     "varint exceeded maximum length of 10 bytes"},
    {"last text wins", 0, "0a 01 41 0a 01 42", "0a 01 42", nullptr},
    {"second occurrence of a sub-message merges", 0, "32 03 0a 01 41 32 03 12 01 42",
     "32 06 0a 01 41 12 01 42", nullptr},
    {"fields re-encode in ascending order", 0, "7a 00 32 00 0a 00 12 00", "0a 00 12 00 32 00 7a 00", nullptr},
    {"placeholder with wire type 0", 0, "80 05 00", nullptr, "wire type mismatch on field 80: expected 2, got 0"},
    {"placeholder value 0", 0, "82 05 02 08 00", "82 05 02 08 00", nullptr},
    {"placeholder value 1 dropped", 0, "82 05 02 08 01", "82 05 00", nullptr},
    {"empty image", 0, "1a 00", "1a 00", nullptr},
    {"empty send-payment content", 0, "82 01 00", "82 01 00", nullptr},
    {"spliced context after later fields", 0, "fa 07 00 9a 02 00", "9a 02 00 fa 07 00", nullptr},

    // Message key (through the reaction's key).
    {"key from_me varint 2 is true", 46, "0a 02 10 02", "0a 02 10 01", nullptr},
    {"key remote_jid with wire type 0", 46, "0a 02 08 00", nullptr, "wire type mismatch on field 1: expected 2, got 0"},

    // Group root-key share and the AI rich response.
    {"two root-key entries keep their order", 123, "0a 02 18 00 0a 04 0a 02 aa bb", "0a 02 18 00 0a 04 0a 02 aa bb", nullptr},
    {"root-key entry varint field as bytes", 123, "0a 02 1a 00", nullptr, "wire type mismatch on field 3: expected 0, got 2"},
    {"AI response enum 5 dropped", 97, "08 05", "", nullptr},
    {"AI response enum 1 then 7 keeps 1", 97, "08 01 08 07", "08 01", nullptr},
    {"AI unified response bytes", 97, "1a 03 0a 01 ff", "1a 03 0a 01 ff", nullptr},

    // Polls.
    {"three poll options in order", 49, "1a 03 0a 01 61 1a 03 0a 01 62 1a 03 0a 01 63",
     "1a 03 0a 01 61 1a 03 0a 01 62 1a 03 0a 01 63", nullptr},
    {"poll field 6 value 3 dropped", 60, "30 03", "", nullptr},
    {"poll field 7 value 2 dropped", 64, "38 02", "", nullptr},
    {"poll field 6 value 2 kept", 111, "30 02", "30 02", nullptr},
    {"poll snapshot field 4 value 1 kept", 88, "20 01", "20 01", nullptr},
    {"poll snapshot field 4 value 5 dropped", 115, "20 05", "", nullptr},
    {"poll bool varint 7 is true", 119, "50 07", "50 01", nullptr},
    {"poll uint32 keeps the low 32 bits", 49, "20 85 80 80 80 10", "20 05", nullptr},
    {"poll uint32 zero is written", 49, "20 00", "20 00", nullptr},
    {"poll bytes field takes any octets", 49, "0a 02 c3 28", "0a 02 c3 28", nullptr},
    {"poll string field checks UTF-8", 49, "12 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"poll vote with wire type 0", 50, "10 00", nullptr, "wire type mismatch on field 2: expected 2, got 0"},
    {"poll update metadata merges", 50, "1a 05 0a 01 01 12 00 1a 03 12 01 61", "1a 06 0a 01 01 12 01 61", nullptr},
    {"poll add-option drops field 9", 121, "48 01 12 00", "12 00", nullptr},
    {"poll snapshot votes", 88, "12 05 0a 01 61 10 03 12 00", "12 05 0a 01 61 10 03 12 00", nullptr},

    // Events.
    {"event false bools are written", 75, "48 00 50 00 58 00", "48 00 50 00 58 00", nullptr},
    {"event bool varint 2 is true", 75, "10 02", "10 01", nullptr},
    {"event invite bytes field takes any octets", 122, "22 02 c3 28", "22 02 c3 28", nullptr},
    {"event invite string field checks UTF-8", 122, "4a 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"event location merges", 75, "2a 02 1a 00 2a 09 09 00 00 00 00 00 00 f0 3f",
     "2a 0b 09 00 00 00 00 00 00 f0 3f 1a 00", nullptr},
    {"event response bytes with wire type 0", 76, "10 00", nullptr, "wire type mismatch on field 2: expected 2, got 0"},
    {"event drops field 13", 75, "68 01 10 01", "10 01", nullptr},

    // Reactions, comments, pins, keep-in-chat.
    {"reaction with only a key", 46, "0a 04 0a 02 61 62", "0a 04 0a 02 61 62", nullptr},
    {"reaction empty text is kept", 46, "12 00", "12 00", nullptr},
    {"reaction text checks UTF-8", 46, "1a 01 ff", nullptr, "invalid UTF-8 in string field"},
    {"pin value 3 dropped", 63, "10 03", "", nullptr},
    {"pin value 2 kept", 63, "10 02", "10 02", nullptr},
    {"keep-in-chat value 2 kept", 51, "10 02 18 05", "10 02 18 05", nullptr},
    {"encrypted reaction keeps an 11-byte iv", 56, "1a 0b 00 01 02 03 04 05 06 07 08 09 0a",
     "1a 0b 00 01 02 03 04 05 06 07 08 09 0a", nullptr},
    {"encrypted comment", 71, "0a 00 12 01 aa 1a 00", "0a 00 12 01 aa 1a 00", nullptr},
    {"comment nests a message", 77, "0a 03 0a 01 41 12 00", "0a 03 0a 01 41 12 00", nullptr},

    // Status content.
    {"quoted status implicit field set", 109, "08 01", "08 01", nullptr},
    {"quoted status 0 and 2 leave it unset", 109, "08 00 08 02", "", nullptr},
    {"quoted status 1 then 0 stays set", 109, "08 00 08 01 08 00", "08 01", nullptr},
    {"quoted status bytes field takes any octets", 109, "1a 02 c3 28", "1a 02 c3 28", nullptr},
    {"quoted status string checks UTF-8", 109, "12 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"status notification value 3 kept", 98, "18 03", "18 03", nullptr},
    {"status notification value 4 dropped", 98, "18 04", "", nullptr},
    {"status notification keys in order", 98, "12 00 0a 00", "0a 00 12 00", nullptr},
    {"sticker interaction value 1 kept", 110, "18 01", "18 01", nullptr},
    {"sticker interaction value 2 dropped", 110, "18 02", "", nullptr},
    {"question answer", 105, "0a 00 12 01 61", "0a 00 12 01 61", nullptr},
    {"question response", 107, "0a 00 12 01 61", "0a 00 12 01 61", nullptr},

    // Calls.
    {"call log value 7 kept", 69, "10 07", "10 07", nullptr},
    {"call log value 8 dropped", 69, "10 08", "", nullptr},
    {"call log field 4 value 3 dropped", 69, "20 03", "", nullptr},
    {"call log bool varint 2", 69, "08 02", "08 01", nullptr},
    {"call log participants in order", 69, "2a 03 0a 01 61 2a 00", "2a 03 0a 01 61 2a 00", nullptr},
    {"call log participant value 8 dropped", 69, "2a 02 10 08", "2a 00", nullptr},
    {"call log participants with wire type 0", 69, "28 00", nullptr, "wire type mismatch on field 5: expected 2, got 0"},
    {"b-call value 3 dropped", 72, "10 03", "", nullptr},
    {"scheduled call value 3 dropped", 61, "10 03", "", nullptr},
    {"scheduled call edit value 2 dropped", 65, "10 02", "", nullptr},
    {"call uint32 keeps the low 32 bits", 10, "20 85 80 80 80 10", "20 05", nullptr},
    {"call bytes field takes any octets", 10, "0a 02 c3 28", "0a 02 c3 28", nullptr},
    {"call string field checks UTF-8", 10, "12 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"call with an empty context", 10, "3a 00", "3a 00", nullptr},

    // Invites.
    {"group invite value 1 kept", 28, "40 01", "40 01", nullptr},
    {"group invite value 2 dropped", 28, "40 02", "", nullptr},
    {"group invite value 2^32+1 is 1", 28, "40 81 80 80 80 10", "40 01", nullptr},
    {"group invite context before field 8", 28, "40 01 3a 00", "3a 00 40 01", nullptr},
    {"group invite bytes field takes any octets", 28, "2a 02 c3 28", "2a 02 c3 28", nullptr},
    {"group invite string checks UTF-8", 28, "0a 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"admin invite bytes field", 78, "1a 02 c3 28", "1a 02 c3 28", nullptr},
    {"follower invite string checks UTF-8", 113, "0a 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"follower invite context as varint", 113, "28 00", nullptr, "wire type mismatch on field 5: expected 2, got 0"},
    {"admin invite integer zero", 78, "28 00", "28 00", nullptr},

    // Message history.
    {"history metadata strings in order", 70, "42 08 0a 01 61 0a 00 0a 01 62", "42 08 0a 01 61 0a 00 0a 01 62", nullptr},
    {"history metadata lists re-encode field 1 first", 70, "42 09 22 01 78 0a 01 61 22 01 79",
     "42 09 0a 01 61 22 01 78 22 01 79", nullptr},
    {"history notice metadata merges", 102, "12 03 0a 01 61 12 03 0a 01 62", "12 06 0a 01 61 0a 01 62", nullptr},
    {"history metadata string checks UTF-8", 70, "42 04 0a 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"history bundle bytes field", 70, "12 02 c3 28", "12 02 c3 28", nullptr},
    {"history metadata integer as bytes", 70, "42 02 12 00", nullptr, "wire type mismatch on field 2: expected 0, got 2"},
    {"history bundle empty metadata", 70, "42 00", "42 00", nullptr},

    // Wrappers, secrets and the rest.
    {"future-proof with an empty message", 37, "0a 00", "0a 00", nullptr},
    {"future-proof without message", 40, "", "", nullptr},
    {"device-sent copy of a text", 31, "0a 01 78 12 03 0a 01 41", "0a 01 78 12 03 0a 01 41", nullptr},
    {"device-sent field 3 checks UTF-8", 31, "1a 01 ff", nullptr, "invalid UTF-8 in string field"},
    {"wrapper messages merge", 53, "0a 03 0a 01 41 0a 02 32 00", "0a 05 0a 01 41 32 00", nullptr},
    {"secret kind 6 dropped", 82, "20 06", "", nullptr},
    {"secret kind 3 kept", 82, "20 03", "20 03", nullptr},
    {"secret keeps an 11-byte iv", 82, "1a 0b 00 01 02 03 04 05 06 07 08 09 0a", "1a 0b 00 01 02 03 04 05 06 07 08 09 0a", nullptr},
    {"conditional reveal value 2 dropped", 120, "18 02", "", nullptr},
    {"conditional reveal bytes fields", 120, "0a 02 c3 28 12 02 c3 28", "0a 02 c3 28 12 02 c3 28", nullptr},
    {"conditional reveal string checks UTF-8", 120, "22 02 c3 28", nullptr, "invalid UTF-8 in string field"},
    {"root secret", 127, "0a 01 61", "0a 01 61", nullptr},
    {"request phone number context", 54, "0a 00", "0a 00", nullptr},
    {"chat strings", 11, "0a 01 61 12 01 62", "0a 01 61 12 01 62", nullptr},
    {"sender-key distribution", 2, "0a 01 67 12 01 00", "0a 01 67 12 01 00", nullptr},
};

class EnvelopeBytes : public ::testing::TestWithParam<Case> {};

TEST_P(EnvelopeBytes, DecodesAndReencodes) {
  const Case& c = GetParam();
  Bytes in = c.envelope_field ? field(c.envelope_field, hex(c.in)) : hex(c.in);
  auto decoded = decode<Message>(in);
  if (c.out == nullptr) {
    ASSERT_FALSE(decoded) << "decoded " << to_hex(in);
    EXPECT_EQ(decoded.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(decoded) << decoded.error().message();
  Bytes expected = c.envelope_field ? field(c.envelope_field, hex(c.out)) : hex(c.out);
  EXPECT_EQ(to_hex(encode(*decoded)), to_hex(expected));
  EXPECT_EQ(encoded_len(*decoded), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Table, EnvelopeBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

TEST(EnvelopeEncoding, WritesFieldsInAscendingOrderWhateverTheOrderOfSetting) {
  Message m;
  m.root_secret_distribute_message.emplace().field_1 = "r";
  m.reaction_message.emplace().field_2 = "";
  m.placeholder_message.emplace().field_1 = PlaceholderMessage::Field1Enum::VALUE_0;
  m.extended_text_message.emplace();
  m.text = "";
  EXPECT_EQ(to_hex(encode(m)), "0a 00 32 00 f2 02 02 12 00 82 05 02 08 00 fa 07 03 0a 01 72");
}

TEST(EnvelopeEncoding, SizeCacheSlotsArePreOrder) {
  // Field 3 holding one sub-message, then field 35: three slots, parent first.
  Message m;
  m.image_message.emplace().context_info.emplace();
  m.message_context_info.emplace();
  wire::SizeCache cache;
  EXPECT_EQ(m.compute_size(cache), 8u);
  ASSERT_EQ(cache.slot_count(), 3u);
  EXPECT_EQ(cache.slot(0), 3u);  // image: 8a 01 00
  EXPECT_EQ(cache.slot(1), 0u);  // its context
  EXPECT_EQ(cache.slot(2), 0u);  // the message-level context
  Bytes out;
  m.write_to(cache, out);
  EXPECT_EQ(to_hex(out), "1a 03 8a 01 00 9a 02 00");
}

TEST(EnvelopeEncoding, EmptyEnvelopeAndEmptyContentSizes) {
  struct Row {
    void (*fill)(Message&);
    std::uint32_t size;
    std::uint32_t slots;
  };
  const Row rows[] = {
      {[](Message&) {}, 0, 0},
      {[](Message& m) { m.image_message.emplace(); }, 2, 1},
      {[](Message& m) { m.send_payment_message.emplace(); }, 3, 1},
      {[](Message& m) { m.placeholder_message.emplace(); }, 3, 1},
  };
  for (const auto& row : rows) {
    Message m;
    row.fill(m);
    wire::SizeCache cache;
    EXPECT_EQ(m.compute_size(cache), row.size);
    EXPECT_EQ(cache.slot_count(), row.slots);
    if (row.slots) {
      EXPECT_EQ(cache.slot(0), 0u);
    }
  }
  EXPECT_TRUE(encode(Message{}).empty());
  EXPECT_EQ(encode(Message{}).capacity(), 0u);
}

TEST(EnvelopeDecoding, SameBodiesDecodeAlikeUnderSiblingTypes) {
  Bytes body = hex("0a 02 1a 00 10 02 18 07");
  auto pin = decode<PinInChatMessage>(body);
  auto keep = decode<KeepInChatMessage>(body);
  ASSERT_TRUE(pin && keep);
  EXPECT_EQ(encode(*pin), encode(*keep));
  EXPECT_EQ(static_cast<int>(*pin->field_2), 2);
  EXPECT_EQ(*keep->field_3, 7);

  Bytes qa = hex("0a 00 12 01 61");
  auto answer = decode<StatusQuestionAnswerMessage>(qa);
  auto response = decode<QuestionResponseMessage>(qa);
  ASSERT_TRUE(answer && response);
  EXPECT_EQ(*answer->field_2, *response->field_2);

  auto twice = decode<Message>(hex("12 03 0a 01 67 7a 03 0a 01 67"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->sender_key_distribution_message_2, *twice->sender_key_distribution_message_15);
  EXPECT_EQ(to_hex(encode(*twice)), "12 03 0a 01 67 7a 03 0a 01 67");
}

TEST(EnvelopeDecoding, ReactionDecodesOnItsOwnAndDropsUnknownFields) {
  auto r = decode<ReactionMessage>(hex("0a 02 10 01 12 02 f0 9f 48 01"));
  ASSERT_FALSE(r);  // a truncated emoji is not UTF-8
  r = decode<ReactionMessage>(hex("0a 02 10 01 12 01 2b 48 01"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r->key->from_me);
  EXPECT_EQ(to_hex(encode(*r)), "0a 02 10 01 12 01 2b");
}

TEST(EnvelopeDecoding, MessageSecretMessage) {
  struct Row {
    const char* in;
    const char* error;
  };
  const Row rows[] = {
      {"0d 01 02 03", "unexpected end of buffer"},
      {"08 01", "wire type mismatch on field 1: expected 5, got 0"},
      {"10 00", "wire type mismatch on field 2: expected 2, got 0"},
      {"18 00", "wire type mismatch on field 3: expected 2, got 0"},
      {"0d 01 02 03 04 12 01 aa 1a 01 bb 20 05", nullptr},
  };
  for (const auto& row : rows) {
    auto m = decode<MessageSecretMessage>(hex(row.in));
    if (row.error) {
      ASSERT_FALSE(m) << row.in;
      EXPECT_EQ(m.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m->field_1, 0x04030201u);
    EXPECT_EQ(to_hex(*m->enc_iv), "aa");
    EXPECT_EQ(to_hex(*m->enc_payload), "bb");
  }
}

// A chain of `levels` wrappers (wrapper, envelope, wrapper, ...) below a top-level message
// whose innermost envelope holds only its text.
Bytes wrapper_chain(std::uint32_t wrapper_field, std::uint32_t message_field, int levels) {
  Bytes m = hex("0a 01 41");
  for (int i = 0; i < levels; ++i) m = field(wrapper_field, field(message_field, m));
  return m;
}

TEST(EnvelopeDecoding, FiftyWrappersDecodeAndFiftyOneFail) {
  struct Row {
    std::uint32_t wrapper_field, message_field;
  };
  for (Row row : {Row{31, 2}, Row{37, 1}, Row{77, 1}}) {
    auto ok = decode<Message>(wrapper_chain(row.wrapper_field, row.message_field, 50));
    EXPECT_TRUE(ok) << row.wrapper_field << ": " << ok.error().message();
    auto deep = decode<Message>(wrapper_chain(row.wrapper_field, row.message_field, 51));
    ASSERT_FALSE(deep) << row.wrapper_field;
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  }
  // Below 50 wrappers the innermost envelope has one level left for a sub-message.
  Bytes with_sub = field(6, {});
  for (int i = 0; i < 49; ++i) with_sub = field(37, field(1, with_sub));
  EXPECT_TRUE(decode<Message>(with_sub));
  with_sub = field(37, field(1, with_sub));
  EXPECT_FALSE(decode<Message>(with_sub));
}

TEST(EnvelopeDecoding, ElementBudgetBoundsRepeatedRecords) {
  // Empty option records cost two input bytes each but a whole record in memory.
  std::size_t count = 33'554'432 / sizeof(PollCreationMessage_Option) + 1;
  Bytes body;
  body.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    body.push_back(0x1a);
    body.push_back(0x00);
  }
  auto m = decode<Message>(field(49, body));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "element memory limit exceeded");
  // Room left for the records that hold the list.
  body.resize((33'554'432 - 4096) / sizeof(PollCreationMessage_Option) * 2);
  EXPECT_TRUE(decode<Message>(field(49, body)));
}

// Every envelope field of the table of the schema, with its tag bytes.
TEST(EnvelopeEncoding, EveryContentFieldHasItsTag) {
  const std::uint32_t unused[] = {17, 19, 20, 21, 27, 32, 33, 34, 52, 57, 68, 73, 79, 81, 84, 89, 94, 108, 112, 114};
  int known = 0;
  for (std::uint32_t n = 1; n <= 127; ++n) {
    bool is_unused = std::find(std::begin(unused), std::end(unused), n) != std::end(unused);
    EXPECT_EQ(Message::known_field(n), !is_unused) << n;
    if (is_unused) continue;
    ++known;
    // An empty record (or empty text) at that number re-encodes as its tag and length 0.
    Bytes in = field(n, {});
    auto m = decode<Message>(in);
    ASSERT_TRUE(m) << n << ": " << m.error().message();
    EXPECT_EQ(encode(*m), in) << n;
  }
  EXPECT_EQ(known, 107);
}

// Decode, encode, decode again over mutations of valid encodings: whatever decodes
// re-encodes to a fixed point (compared as bytes: a double may decode as NaN).
TEST(EnvelopeRoundTrip, MutatedEncodingsReachAFixedPoint) {
  std::vector<Bytes> seeds;
  for (const Case& c : kCases) {
    if (c.out) seeds.push_back(c.envelope_field ? field(c.envelope_field, hex(c.in)) : hex(c.in));
  }
  seeds.push_back(wrapper_chain(31, 2, 5));
  std::mt19937_64 rng(20261215);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b;
    for (int k = 0, n = 1 + rng() % 4; k < n; ++k) {
      const Bytes& s = seeds[rng() % seeds.size()];
      b.insert(b.end(), s.begin(), s.end());
    }
    for (int k = 0, n = rng() % 4; k < n && !b.empty(); ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    auto m1 = decode<Message>(b);
    if (!m1) continue;
    ++decoded;
    Bytes e1 = encode(*m1);
    auto m2 = decode<Message>(e1);
    ASSERT_TRUE(m2) << to_hex(b) << ": " << m2.error().message();
    EXPECT_EQ(encode(*m2), e1) << to_hex(b);
  }
  EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace oriel_proto
