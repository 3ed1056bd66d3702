// The failure stanza's reading and the dirty-bit parse, on their edge values.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "oriel_core/iq/dirty.hpp"
#include "oriel_core/stanza/connect_failure.hpp"

namespace oriel_core {
namespace {

using stanza::ConnectFailureStanza;

// The parser reads attributes through a lookup callback, so a key missing from the map reaches it
// as nullopt, distinct from one that is present but empty. The transparent std::less<> lets find
// take the string_view without building a std::string first.
ConnectFailureStanza parse(std::map<std::string, std::string, std::less<>> attrs) {
  return ConnectFailureStanza::parse([&](std::string_view name) -> std::optional<std::string> {
    auto it = attrs.find(name);
    if (it == attrs.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ConnectFailureStanza, NumbersKeepOnlyWhatFits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> reason;
    std::optional<std::int32_t> code;
  };
  // Both fields get the same text and accept the same range, 0 to 2147483647, despite their
  // different types. 2147483648 would fit the unsigned reason and -1 the signed code, yet each
  // gives nullopt in both fields.
  for (const Case& c : {Case{"401", 401, 401}, Case{"0", 0, 0}, Case{"+404", 404, 404},
                        Case{"2147483647", 2147483647u, 2147483647}, Case{"2147483648", std::nullopt, std::nullopt},
                        Case{"4294967296", std::nullopt, std::nullopt}, Case{"abc", std::nullopt, std::nullopt},
                        Case{"-1", std::nullopt, std::nullopt}, Case{"", std::nullopt, std::nullopt},
                        Case{"99999999999999999999999", std::nullopt, std::nullopt}}) {
    auto s = parse({{"reason", c.text}, {"code", c.text}});
    EXPECT_EQ(s.reason, c.reason) << c.text;
    EXPECT_EQ(s.code, c.code) << c.text;
  }
  // Unlike reason and code, expire uses the full unsigned 64-bit range: 2^64 - 1 is kept, and one
  // more gives nullopt instead of wrapping to 0.
  EXPECT_EQ(parse({{"expire", "18446744073709551615"}}).expire, std::uint64_t{18446744073709551615u});
  EXPECT_EQ(parse({{"expire", "18446744073709551616"}}).expire, std::nullopt);
  auto empty = parse({});
  // Each operand tests presence, not value, so even a stored 0 or an empty string would fail here.
  EXPECT_FALSE(empty.reason || empty.code || empty.expire || empty.message || empty.location);
}

TEST(ConnectFailureStanza, LogoutMessageNeedsHeaderOrSubtext) {
  EXPECT_EQ(parse({{"logout_message_locale", "en"}}).logout_message(), std::nullopt);
  auto sub = parse({{"logout_message_subtext", "bye"}}).logout_message();
  ASSERT_TRUE(sub);
  // A header that was not sent stays nullopt inside the message; the subtext does not fill in for
  // it.
  EXPECT_EQ(*sub, (stanza::LogoutMessage{std::nullopt, "bye", std::nullopt}));
  auto all = parse({{"logout_message_header", "h"}, {"logout_message_subtext", "s"}, {"logout_message_locale", "de"},
                    {"message", "m"}, {"url", "u"}, {"location", "l"}});
  EXPECT_EQ(*all.logout_message(), (stanza::LogoutMessage{"h", "s", "de"}));
  EXPECT_EQ(all.message, "m");
  EXPECT_EQ(all.url, "u");
  EXPECT_EQ(all.location, "l");
}

TEST(DirtyBit, TypesAndTimestamps) {
  using K = iq::DirtyType::Kind;
  // Matching is exact and case-sensitive, so "Groups" and "group" both become Other. The wire name
  // keeps the given text even then.
  for (auto [text, kind] : {std::pair{"account_sync", K::AccountSync}, std::pair{"groups", K::Groups},
                            std::pair{"syncd_app_state", K::SyncdAppState},
                            std::pair{"newsletter_metadata", K::NewsletterMetadata}, std::pair{"Groups", K::Other},
                            std::pair{"group", K::Other}, std::pair{"", K::Other}}) {
    auto t = iq::DirtyType::from(text);
    EXPECT_EQ(t.kind(), kind) << text;
    EXPECT_EQ(t.wire_name(), text);
  }
  EXPECT_EQ(iq::DirtyBit::from_raw("groups", "+42")->timestamp, 42u);
  // An absent timestamp is a successful parse without a value, while the empty string below is an
  // error.
  EXPECT_EQ(iq::DirtyBit::from_raw("groups", std::nullopt)->timestamp, std::nullopt);
  EXPECT_EQ(iq::DirtyBit::from_raw("x", "18446744073709551615")->timestamp, 18446744073709551615u);
  struct Bad {
    const char* text;
    const char* message;
  };
  // The error tells three causes apart: a bad character, empty input and overflow. A lone "+"
  // counts as an invalid digit, not as empty.
  for (const Bad& b : {Bad{"1 ", "invalid timestamp '1 ': invalid digit found in string"},
                       Bad{"-1", "invalid timestamp '-1': invalid digit found in string"},
                       Bad{"+", "invalid timestamp '+': invalid digit found in string"},
                       Bad{"", "invalid timestamp '': cannot parse integer from empty string"},
                       Bad{"18446744073709551616",
                           "invalid timestamp '18446744073709551616': number too large to fit in target type"}}) {
    auto r = iq::DirtyBit::from_raw("groups", b.text);
    // ASSERT ends the test here on an unexpected success, before error() is read from a result
    // that holds none.
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message);
    EXPECT_EQ(r.error().text(), b.text);
  }
}

}  // namespace
}  // namespace oriel_core
