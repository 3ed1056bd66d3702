#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oriel_binary/token.hpp"

using namespace oriel_binary;
using token::TokenCode;

TEST(TokenLookup, KnownTokens) {
  struct Case {
    const char* text;
    TokenCode code;
  };
  const Case cases[] = {
      {"iq", TokenCode::single(25)},
      {"message", TokenCode::single(19)},
      {"type", TokenCode::single(4)},
      {"0", TokenCode::single(45)},
      {"1", TokenCode::single(85)},
      {"lid", TokenCode::single(118)},
      {"s.dezuzuvu.net", TokenCode::single(3)},
      {"g.dz", TokenCode::single(28)},
      {"read-self", TokenCode::dbl(0, 0)},
      {"en", TokenCode::dbl(3, 86)},
      {"mms4_media_retry_notification_encryption_enabled", TokenCode::dbl(0, 224)},
      {"Tq8Vn3Wc5Xe7Rb2Md9Kf4Hj6Ls1Gp0Zy3Ua8Nw5", TokenCode::dbl(2, 62)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = token::lookup(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.code);
  }
}

TEST(TokenLookup, NonTokens) {
  const std::string cases[] = {
      "",
      std::string(49, 'a'),
      std::string("iq\0", 3),  // shares the short key of "iq"
      std::string("iq\0\0", 4),
      "IQ",
      "messages",
      "mms4_media_retry_notification_encryption_enabledX",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(token::lookup(c).has_value());
  }
}

TEST(TokenLookup, EveryDictionaryTextFindsItsOwnCode) {
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < token::SINGLE_BYTE_TOKENS.size(); ++i) {
    auto t = token::SINGLE_BYTE_TOKENS[i];
    ASSERT_TRUE(seen.insert(t).second) << t;
    ASSERT_EQ(token::lookup(t), TokenCode::single(static_cast<std::uint8_t>(i))) << t;
  }
  for (std::size_t d = 0; d < 4; ++d) {
    for (std::size_t i = 0; i < 256; ++i) {
      auto t = token::DOUBLE_BYTE_TOKENS[d][i];
      ASSERT_TRUE(seen.insert(t).second) << t;
      ASSERT_EQ(token::lookup(t), TokenCode::dbl(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(i))) << t;
    }
  }
  EXPECT_EQ(seen.size(), 1259u);
  EXPECT_EQ(token::SINGLE_BYTE_TOKENS[0], "");
}

// The tables are what inserting every token in wire order with linear probing gives.
TEST(TokenTables, MatchTheInsertionRule) {
  std::size_t used = 0, long_texts = 0, max_displacement = 0;
  for (std::size_t slot = 0; slot < token::kSlots; ++slot) {
    if (token::TOK_KEYS[slot] == 0) continue;
    ++used;
    std::uint16_t meta = token::TOK_META[slot];
    std::uint16_t code = meta & 0x7FF;
    TokenCode tc = code < 256 ? TokenCode::single(static_cast<std::uint8_t>(code))
                              : TokenCode::dbl(static_cast<std::uint8_t>((code >> 8) - 1), code & 0xFF);
    std::string_view text = token::text_of(tc);
    EXPECT_EQ(token::TOK_KEYS[slot], token::key_of(text)) << text;
    if (text.size() <= 4) {
      EXPECT_EQ(meta >> 11, text.size() - 1);
      EXPECT_EQ(token::TOK_OFF[slot], 0);
    } else {
      ++long_texts;
      EXPECT_EQ(meta >> 11, 31);
      std::size_t off = token::TOK_OFF[slot];
      ASSERT_LT(off + text.size(), token::TOK_BLOB.size());
      EXPECT_EQ(token::TOK_BLOB[off], text.size());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&token::TOK_BLOB[off + 1]), text.size()), text);
    }
    std::size_t home = token::home_slot(token::TOK_KEYS[slot]);
    max_displacement = std::max(max_displacement, (slot + token::kSlots - home) % token::kSlots);
  }
  EXPECT_EQ(used, 1259u);
  EXPECT_EQ(long_texts, 590u);
  EXPECT_EQ(token::TOK_BLOB.size(), 9080u);
  EXPECT_LE(max_displacement, 5u);
}

TEST(TokenKey, ShortAndLongTexts) {
  EXPECT_EQ(token::key_of("iq"), 0x7169u);
  EXPECT_EQ(token::key_of("a"), token::key_of(std::string_view("a\0", 2)));
  // Long key: (L ^ n*0x9E3779B1) ^ rotl(F, 11).
  std::string_view s = "message";
  std::uint32_t f = 'm' | 'e' << 8 | 's' << 16 | 's' << 24;
  std::uint32_t l = 's' | 'a' << 8 | 'g' << 16 | 'e' << 24;
  std::uint32_t expect = (l ^ static_cast<std::uint32_t>(7u * 0x9E3779B1u)) ^ ((f << 11) | (f >> 21));
  EXPECT_EQ(token::key_of(s), expect);
}
