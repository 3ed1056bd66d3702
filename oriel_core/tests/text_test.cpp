#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_core/text/parse_int.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_core/text/utf8.hpp"

namespace oriel_core::text {
namespace {

TEST(DurationFormat, DebugFormTable) {
  struct Case {
    Duration d;
    std::optional<std::size_t> precision;
    const char* want;
  };
  const Case cases[] = {
      {Duration::from_secs(95), {}, "95s"},
      {Duration::from_millis(1600), {}, "1.6s"},
      {Duration(), {}, "0ns"},
      {Duration::from_nanos(7), {}, "7ns"},
      {Duration::from_micros(1500), {}, "1.5ms"},
      {Duration::from_nanos(1234), {}, "1.234\xC2\xB5s"},
      {Duration::from_nanos(1'234'000), {}, "1.234ms"},
      {Duration(1, 1), {}, "1.000000001s"},
      {Duration::from_secs(20), {}, "20s"},
      // With a precision: padded, rounded half up, carrying into the integer part.
      {Duration::from_millis(1600), 2, "1.60s"},
      {Duration::from_nanos(1'235'000), 2, "1.24ms"},
      {Duration::from_nanos(1'234'000), 2, "1.23ms"},
      {Duration::from_nanos(999'999'999), 2, "1000.00ms"},
      {Duration(1, 999'999'999), 3, "2.000s"},
      {Duration::from_secs(3), 0, "3s"},
      {Duration::from_millis(1500), 0, "2s"},
      {Duration(), 2, "0.00ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_duration(c.d, c.precision), c.want) << c.want;
  }
  EXPECT_EQ(fmt::format("{} {:.2}", Duration::from_secs(20), Duration::from_millis(1600)), "20s 1.60s");
  EXPECT_EQ(fmt::format("{}", Duration(UINT64_MAX, 999'999'999)), "18446744073709551615.999999999s");
}

TEST(DebugFormat, QuotedTextAndOptionalValues) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"get", "\"get\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x80\x8B", "\"caf\xC3\xA9 \\u{200b}\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.want) << c.want;

  EXPECT_EQ(debug_option(std::optional<std::string>("get")), "Some(\"get\")");
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_option(std::optional<std::uint32_t>(7)), "Some(7)");
  EXPECT_EQ(debug_option(std::optional<bool>(false)), "Some(false)");
}

TEST(Hex, EncodeAndDecode) {
  std::vector<std::uint8_t> bytes{0x00, 0x0a, 0xff, 0x3E};
  EXPECT_EQ(hex_lower(bytes), "000aff3e");
  EXPECT_EQ(hex_upper(bytes), "000AFF3E");
  EXPECT_EQ(hex_lower(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(hex_decode("000aFF3e"), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
}

TEST(ParseInt, ReasonsAndSignRules) {
  using K = ParseIntError::Kind;
  struct Case {
    const char* in;
    std::optional<K> err;  // nullopt: parses
    std::int64_t value;
  };
  // Unsigned 32-bit.
  const Case u32_cases[] = {
      {"0", {}, 0},
      {"+42", {}, 42},
      {"4294967295", {}, 4294967295},
      {"4294967296", K::PosOverflow, 0},
      {"", K::Empty, 0},
      {"+", K::InvalidDigit, 0},
      {"-", K::InvalidDigit, 0},
      {"-1", K::InvalidDigit, 0},
      {"-0", K::InvalidDigit, 0},
      {" 1", K::InvalidDigit, 0},
      {"1 ", K::InvalidDigit, 0},
      {"++1", K::InvalidDigit, 0},
      {"12a", K::InvalidDigit, 0},
      {"99999999999x", K::PosOverflow, 0},
  };
  for (const auto& c : u32_cases) {
    auto r = parse_int<std::uint32_t>(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().kind, *c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.value) << c.in;
    }
  }
  // Signed 64-bit and 8-bit edges.
  EXPECT_EQ(*parse_int<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775809").error().kind, K::NegOverflow);
  EXPECT_EQ(*parse_int<std::int64_t>("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_int<std::int8_t>("128").error().kind, K::PosOverflow);
  EXPECT_EQ(*parse_int<std::int8_t>("-128"), -128);
  EXPECT_EQ(*parse_int<std::uint16_t>("ff", 16), 255);

  EXPECT_EQ(ParseIntError{K::Empty}.message(), "cannot parse integer from empty string");
  EXPECT_EQ(ParseIntError{K::InvalidDigit}.message(), "invalid digit found in string");
  EXPECT_EQ(ParseIntError{K::PosOverflow}.message(), "number too large to fit in target type");
  EXPECT_EQ(ParseIntError{K::NegOverflow}.message(), "number too small to fit in target type");
}

TEST(Utf8, ValidationFaultsTable) {
  struct Case {
    std::string in;
    std::optional<Utf8Error> want;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"ab\x80", Utf8Error{2, 1}},
      {"\xC0\xAF", Utf8Error{0, 1}},           // overlong
      {"\xE0\x80\x80", Utf8Error{0, 1}},       // overlong three-byte
      {"\xED\xA0\x80", Utf8Error{0, 1}},       // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},   // above U+10FFFF
      {"\xF5", Utf8Error{0, 1}},
      {"x\xE2\x82", Utf8Error{1, std::nullopt}},  // ends inside a sequence
      {"\xE2\x82x", Utf8Error{0, 2}},
      {"\xF0\x9F\x98x", Utf8Error{0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_utf8(c.in), c.want) << debug_str(c.in);
  EXPECT_EQ((Utf8Error{2, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ((Utf8Error{1, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 1");
}

TEST(Utf8, WhiteSpaceTrimming) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) EXPECT_FALSE(is_white_space(c));

  EXPECT_EQ(trim(" \t\xC2\xA0hello world\xE3\x80\x80\n"), "hello world");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // zero-width space is not white
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim(" \t "), "");
}

}  // namespace
}  // namespace oriel_core::text

TEST(PhoneToken, StableWithinTheProcessAndNeverTheNumber) {
  const std::string a = oriel_core::text::phone_token("15550001111");
  EXPECT_EQ(a, oriel_core::text::phone_token("15550001111"));
  EXPECT_NE(a, oriel_core::text::phone_token("15550001112"));
  ASSERT_EQ(a.size(), 3u + 16u);
  EXPECT_EQ(a.substr(0, 3), "pn#");
  EXPECT_EQ(a.find("1555"), std::string::npos);
  EXPECT_EQ(a.substr(3), fmt::format("{:016x}", oriel_core::text::observe_token("15550001111")));
}
