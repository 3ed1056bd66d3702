// The encoding and decoding rules every generated record follows, checked on the
// test-only records of tests/proto/sample.proto.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_proto/sample.pb.hpp"

namespace oriel_proto {
namespace {

using testing::concat;
using testing::hex;
using testing::to_hex;
using wire::DecodeErrorKind;

std::string error_text(const std::vector<std::uint8_t>& bytes) {
  auto r = decode<Sample>(bytes);
  return r ? std::string("ok") : r.error().message();
}

// Input that fails, and the exact text of the failure.
struct FailCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

TEST(DecodeRules, FailuresCarryTheirTexts) {
  const std::string too_long =
      "message length exceeds the size limit (2 GiB protobuf maximum, or a configured "
      "DecodeOptions limit)";
  const FailCase cases[] = {
      {"field number 0", hex("00"), "invalid field number"},
      {"wire type 7", hex("0f"), "invalid wire type: 7"},
      {"wire type 6", hex("0e"), "invalid wire type: 6"},
      {"key above 32 bits", hex("80 80 80 80 10 00"), "invalid field number"},
      {"string field as varint", hex("70 01"), "wire type mismatch on field 14: expected 2, got 0"},
      {"zero varint", hex("08 00"), "ok"},
      {"int32 field as bytes", hex("0a 00"), "wire type mismatch on field 1: expected 0, got 2"},
      {"record field as varint", hex("88 01 00"), "wire type mismatch on field 17: expected 2, got 0"},
      {"fixed64 field as fixed32", hex("45 00 00 00 00"),
       "wire type mismatch on field 8: expected 1, got 5"},
      {"known field as start group", hex("0b 0c"), "wire type mismatch on field 1: expected 0, got 3"},
      {"string runs past the end", hex("72 05 41"), "unexpected end of buffer"},
      {"key cut short", hex("88"), "unexpected end of buffer"},
      {"varint cut short", hex("08 ff ff"), "unexpected end of buffer"},
      {"fixed32 cut short", hex("3d 01 02 03"), "unexpected end of buffer"},
      {"fixed64 cut short", hex("41 01 02 03 04 05 06 07"), "unexpected end of buffer"},
      {"eleven byte varint", hex("08 ff ff ff ff ff ff ff ff ff ff 01"),
       "varint exceeded maximum length of 10 bytes"},
      {"invalid UTF-8", hex("72 02 c3 28"), "invalid UTF-8 in string field"},
      {"invalid UTF-8 in a list", hex("9a 01 01 ff"), "invalid UTF-8 in string field"},
      {"nested length 2^31", hex("8a 01 80 80 80 80 08"), too_long},
      {"nested length 2^31 - 1 on short input", hex("8a 01 ff ff ff ff 07"), "unexpected end of buffer"},
      {"nested field past its record", hex("8a 01 02 12 05 41 41 41 41 41"), "unexpected end of buffer"},
      {"unknown length past the end", hex("c2 03 05 00"), "unexpected end of buffer"},
      {"stray end group", hex("cc 03"), "invalid wire type: 4"},
      {"group closed by another number", hex("cb 03 08 01 d4 03"),
       "invalid end-group tag: field number 58"},
      {"group never closed", hex("cb 03 08 01"), "unexpected end of buffer"},
      {"bad key inside a group", hex("cb 03 00"), "invalid field number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.bytes), c.text) << c.name;
  }
}

TEST(DecodeRules, ErrorKindsAndNumbers) {
  auto r = decode<Sample>(hex("70 01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (wire::DecodeError{DecodeErrorKind::WireTypeMismatch, 14, 2, 0}));
}

TEST(DecodeRules, EmptyInputIsAnEmptyRecord) {
  auto r = decode<Sample>(std::vector<std::uint8_t>{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Sample{});
  std::vector<std::uint8_t> out = encode(*r);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.capacity(), 0u);
}

// Bytes that decode, and what re-encoding them gives.
struct RoundCase {
  const char* name;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
};

TEST(DecodeRules, ReencodingNormalises) {
  const RoundCase cases[] = {
      {"empty string is present", hex("72 00"), hex("72 00")},
      {"zero is present", hex("08 00"), hex("08 00")},
      {"false is present", hex("58 00"), hex("58 00")},
      {"bool from any non-zero varint", hex("58 07"), hex("58 01")},
      {"last scalar wins", hex("08 01 08 02"), hex("08 02")},
      {"last string wins", hex("72 01 41 72 01 42"), hex("72 01 42")},
      {"unknown varint dropped", hex("c8 03 05"), hex("")},
      {"unknown fixed64 dropped", hex("c9 03 01 02 03 04 05 06 07 08"), hex("")},
      {"unknown fixed32 dropped", hex("cd 03 01 02 03 04"), hex("")},
      {"unknown bytes dropped", hex("ca 03 02 41 42 08 01"), hex("08 01")},
      {"unknown group dropped", hex("cb 03 08 01 12 01 41 cb 03 cc 03 cc 03 08 02"), hex("08 02")},
      {"unknown enum value dropped", hex("80 01 03"), hex("")},
      {"unknown enum value keeps the earlier one", hex("80 01 02 80 01 03"), hex("80 01 02")},
      {"known enum value", hex("80 01 05"), hex("80 01 05")},
      {"int32 keeps the low 32 bits", hex("08 85 80 80 80 10"), hex("08 05")},
      {"negative int32 takes ten bytes", hex("08 ff ff ff ff 0f"),
       hex("08 ff ff ff ff ff ff ff ff ff 01")},
      {"sint32 zigzag", hex("28 03"), hex("28 03")},
      {"packed list read from single elements", hex("a8 01 01 a8 01 96 01"), hex("aa 01 03 01 96 01")},
      {"packed list read packed", hex("aa 01 02 01 02 a8 01 05"), hex("aa 01 03 01 02 05")},
      {"unpacked list read packed", hex("b2 01 02 02 03"), hex("b0 01 02 b0 01 03")},
      {"packed fixed list", hex("bd 01 01 00 00 00 ba 01 04 02 00 00 00"),
       hex("ba 01 08 01 00 00 00 02 00 00 00")},
      {"packed enum list drops unknown values", hex("c2 01 03 01 03 05"), hex("c2 01 02 01 05")},
      {"empty packed list writes nothing", hex("aa 01 00"), hex("")},
      {"implicit zero not written", hex("d0 01 00 da 01 00 9a 02 00 a0 02 00"), hex("")},
      {"implicit non-zero written", hex("d0 01 07 da 01 01 41"), hex("d0 01 07 da 01 01 41")},
      {"record merges field by field", hex("8a 01 02 08 01 8a 01 03 12 01 41"),
       hex("8a 01 05 08 01 12 01 41")},
      {"record merges lists", hex("8a 01 02 18 01 8a 01 02 18 02"), hex("8a 01 04 18 01 18 02")},
      {"empty record is present", hex("8a 01 00"), hex("8a 01 00")},
      {"oneof: last member wins", hex("ea 01 01 41 f8 01 02"), hex("f8 01 02")},
      {"oneof: same record member merges", hex("f2 01 02 08 01 f2 01 02 18 02"), hex("f2 01 04 08 01 18 02")},
      {"oneof: unknown enum leaves it as it was", hex("ea 01 01 41 f8 01 09"), hex("ea 01 01 41")},
      {"map entries kept in order", hex("aa 02 05 0a 01 62 10 02 aa 02 03 0a 01 61"),
       hex("aa 02 05 0a 01 62 10 02 aa 02 03 0a 01 61")},
      {"keyword field", hex("88 02 01"), hex("88 02 01")},
  };
  for (const auto& c : cases) {
    auto r = decode<Sample>(c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(to_hex(encode(*r)), to_hex(c.out)) << c.name;
  }
}

TEST(DecodeRules, RecordOccurringTwiceKeepsBothFields) {
  auto r = decode<Sample>(hex("8a 01 02 08 07 8a 01 03 12 01 41"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->inner);
  EXPECT_EQ(r->inner->a, 7);
  EXPECT_EQ(r->inner->b, "A");
}

std::vector<std::uint8_t> chain_of(int levels) {
  // Each level: field 1 (0x0a) with the length of what follows.
  std::vector<std::uint8_t> inner;
  for (int i = 0; i < levels; ++i) {
    std::vector<std::uint8_t> outer = {0x0a};
    std::uint64_t n = inner.size();
    while (n >= 0x80) {
      outer.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    outer.push_back(static_cast<std::uint8_t>(n));
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

TEST(DecodeRules, NestingDepthLimit) {
  auto ok = decode<Chain>(chain_of(100));
  ASSERT_TRUE(ok) << ok.error().message();
  int depth = 0;
  for (const Chain* c = &*ok; c->next; c = c->next.get()) ++depth;
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(encode(*ok), chain_of(100));

  auto deep = decode<Chain>(chain_of(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(DecodeRules, GroupsNestOnlyToTheDepthLimit) {
  std::vector<std::uint8_t> groups;
  auto nested_groups = [](int n) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0xcb, 0x03});
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0xcc, 0x03});
    return b;
  };
  EXPECT_TRUE(decode<Sample>(nested_groups(100)));
  EXPECT_EQ(error_text(nested_groups(101)), "recursion limit exceeded");
}

TEST(DecodeRules, ElementBudgetBoundsRepeatedRecords) {
  // Empty elements cost three input bytes each but a whole record in memory.
  std::size_t n = wire::kElementBudget / sizeof(Sample_Inner) + 1;
  std::vector<std::uint8_t> in;
  for (std::size_t i = 0; i < n; ++i) in.insert(in.end(), {0x92, 0x01, 0x00});
  auto r = decode<Sample>(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "element memory limit exceeded");

  in.resize(in.size() - 3);
  EXPECT_TRUE(decode<Sample>(in));
  EXPECT_TRUE(decode<Sample>(concat({in, hex("92 01 00")}), {wire::kMaxDepth, wire::kNoElementBudget}));
}

TEST(DecodeRules, ElementBudgetIsSharedAcrossNestedRecords) {
  wire::DecodeLimits small{wire::kMaxDepth, 3 * sizeof(Sample_Inner) + sizeof(Sample_Inner) - 1};
  // Three list elements, one nested record each: the fourth record crosses the budget.
  std::vector<std::uint8_t> in = hex("92 01 00 92 01 00 92 01 02 22 00");
  auto r = decode<Sample>(in, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DecodeErrorKind::ElementMemory);
}

TEST(DecodeRules, RecordListsTakeTheirRoomOnce) {
  // Three elements among other fields: the list's room is taken once, at the first one.
  auto r = decode<Sample>(hex("92 01 00 08 01 92 01 02 08 05 c8 03 01 92 01 00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inners.size(), 3u);
  EXPECT_EQ(r->inners.capacity(), 3u);
  // A malformed tail only shortens the count; the decode still reports it.
  auto bad = decode<Sample>(hex("92 01 00 92 01 05 08"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected end of buffer");
}

TEST(DecodeRules, MergeKeepsWhatCameBeforeTheError) {
  Sample s;
  auto r = merge_from(s, hex("08 05 70 01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(s.i32, 5);
}

TEST(EncodeRules, SizeCacheSlotsInPreOrder) {
  Sample s;
  s.inner.emplace().child.emplace().a = 1;    // inner (3 bytes: 22 02 08 01 -> 4), child (2)
  s.inners.emplace_back().b = "xyz";          // 5 bytes
  wire::SizeCache cache;
  std::uint32_t total = s.compute_size(cache);
  ASSERT_EQ(cache.slot_count(), 3u);
  EXPECT_EQ(cache.slot(0), 4u);
  EXPECT_EQ(cache.slot(1), 2u);
  EXPECT_EQ(cache.slot(2), 5u);
  std::vector<std::uint8_t> out = {0xEE};  // write_to appends
  s.write_to(cache, out);
  EXPECT_EQ(out.size(), 1 + total);
  EXPECT_EQ(to_hex(out), "ee 8a 01 04 22 02 08 01 92 01 05 12 03 78 79 7a");
}

TEST(EncodeRules, SizeCacheSpillsPastSixteenSlots) {
  Sample s;
  for (int i = 0; i < 20; ++i) s.inners.emplace_back().a = i;
  wire::SizeCache cache;
  s.compute_size(cache);
  EXPECT_EQ(cache.slot_count(), 20u);
  EXPECT_TRUE(cache.spills());
  std::vector<std::uint8_t> out;
  s.write_to(cache, out);
  EXPECT_EQ(decode<Sample>(out).value(), s);
}

TEST(EncodeRules, WritePassNeedsTheSizePassOfTheSameRecord) {
  Sample s;
  wire::SizeCache cache;
  s.compute_size(cache);
  s.inner.emplace();  // changed between the passes
  std::vector<std::uint8_t> out;
  out.reserve(64);
  EXPECT_THROW(s.write_to(cache, out), wire::EncodeError);
}

TEST(EncodeRules, ScalarKinds) {
  Sample s;
  s.i64 = -1;
  s.u64 = 300;
  s.s64 = -2;
  s.f32 = 1;
  s.sf64 = -1;
  s.real32 = 1.0f;
  s.real64 = -2.0;
  s.data = std::vector<std::uint8_t>{};
  s.flag = true;
  EXPECT_EQ(to_hex(encode(s)),
            "10 ff ff ff ff ff ff ff ff ff 01 20 ac 02 30 03 3d 01 00 00 00 "
            "51 ff ff ff ff ff ff ff ff 58 01 65 00 00 80 3f 69 00 00 00 00 00 00 00 c0 7a 00");
  auto back = decode<Sample>(encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(encoded_len(s), encode(s).size());
}

TEST(EncodeRules, OwnWriteOrderAndOneofPosition) {
  Ordered o;
  o.a = 1;
  o.b = 2;
  o.c = 3;
  o.pick.emplace<Ordered::kD>(4);
  o.f = 6;
  // write_order "3,5": field 3, then the oneof (listed through member 5), then 1, 2, 6.
  EXPECT_EQ(to_hex(encode(o)), "18 03 20 04 08 01 10 02 30 06");
  EXPECT_EQ(decode<Ordered>(encode(o)).value(), o);
}

TEST(EncodeRules, BoxedFieldsCopyDeeply) {
  Sample a;
  a.nested.emplace().text = "x";
  a.choice.emplace<Sample::kChoiceSelf>().emplace().i32 = 3;
  Sample b = a;
  b.nested->text = "y";
  EXPECT_EQ(a.nested->text, "x");
  EXPECT_NE(a, b);
  EXPECT_EQ(to_hex(encode(a)), "e2 01 03 72 01 78 82 02 02 08 03");
}

TEST(EncodeRules, RequiredFieldsAreAlwaysWritten) {
  EXPECT_EQ(to_hex(encode(Always{})), "0a 00 10 00 1a 00");
  auto r = decode<Always>(hex("10 05"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->number, 5);
  EXPECT_EQ(to_hex(encode(*r)), "0a 00 10 05 1a 00");
}

struct Utf8Case {
  std::vector<std::uint8_t> bytes;
  bool valid;
};

TEST(Utf8, StrictValidation) {
  const Utf8Case cases[] = {
      {hex(""), true},
      {hex("41 42 43 44 45 46 47 48 49"), true},
      {hex("c3 a9"), true},
      {hex("e2 82 ac"), true},
      {hex("f0 9f 98 80"), true},
      {hex("f4 8f bf bf"), true},
      {hex("c0 80"), false},        // overlong
      {hex("e0 80 80"), false},     // overlong
      {hex("ed a0 80"), false},     // surrogate
      {hex("f4 90 80 80"), false},  // above U+10FFFF
      {hex("f5 80 80 80"), false},
      {hex("80"), false},           // lone continuation
      {hex("e2 82"), false},        // cut short
      {hex("41 41 41 41 41 41 41 41 ff"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::valid_utf8(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()), c.valid)
        << to_hex(c.bytes);
  }
}

}  // namespace
}  // namespace oriel_proto
