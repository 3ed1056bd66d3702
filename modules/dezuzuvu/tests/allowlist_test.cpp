// The allow-list: matching by the last nine digits, the file, and the `allow` verb.
#include <gtest/gtest.h>

#include "allowlist.hpp"
#include "cli_harness.hpp"

namespace dezuzuvu {
namespace {

using testing::CliTest;
constexpr const char* kAllowFile = "config/dezuzuvu-allow.json";

TEST(IsAllowed, ComparesTheLastNineDigits) {
  struct Case {
    AllowList list;
    std::string sender;
    bool allowed;
  };
  const Case cases[] = {
      {{"447700900123"}, "07700900123", true},
      {{"447700900123"}, "+44 (0)7700 900123", true},
      {{"447700900123"}, "7700-900-123", true},
      {{"447700900123"}, "447700900124", false},
      {{"12345"}, "12345", true},
      {{"12345"}, "912345", false},
      {{"912345"}, "12345", false},
      {{"447700900123"}, "", false},
      {{"447700900123"}, "abc", false},
      {{}, "447700900123", false},
      // Separators between the last nine digits, and senders of exactly nine or fewer.
      {{"447700900123"}, "4.4.7.7.0.0.9.0.0.1.2.3", true},
      {{"447700900123"}, "700900123", true},
      {{"447700900123"}, "70090012", false},
      {{"7700900123"}, "5 770 090 0123 x", true},
      {{"123456789"}, "0123456789", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed(c.sender, c.list), c.allowed) << c.sender;
}

TEST(AllowListFile, ParsesToDigitsAndWritesTheFixedForm) {
  EXPECT_EQ(parse_allowlist(R"(["+44 7700 900123", "n/a", "07700900123"])"),
            (AllowList{"447700900123", "07700900123"}));
  for (const char* bad : {"{}", "[1]", "[\"a\", null]", "[", "\"x\""})
    EXPECT_FALSE(parse_allowlist(bad).has_value()) << bad;
  EXPECT_EQ(serialise_allowlist({"447700900123", "447700900000"}),
            "[\n  \"447700900123\",\n  \"447700900000\"\n]\n");
  EXPECT_EQ(serialise_allowlist({}), "[]\n");
}

class AllowVerb : public CliTest {};

TEST_F(AllowVerb, EmptyListMeansNobody) {
  const auto r = run({"allow"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "(empty — nobody may command the fleet over DezuzUvu)\n"
            "add yourself: marlo dezuzuvu allow add <your number>\n");
  EXPECT_EQ(run({"allow", "list"}).out, r.out);
}

TEST_F(AllowVerb, AddAndRemoveRewriteTheWholeFileAsDigits) {
  write_home_file(kAllowFile, R"(["+44 7700 900123", "n/a"])");
  EXPECT_EQ(run({"allow"}).out, "+447700900123\n");

  auto r = run({"allow", "add", "07700900123"});
  EXPECT_EQ(r.out, "+07700900123 was already allowed\n");
  EXPECT_EQ(read_home_file(kAllowFile), R"(["+44 7700 900123", "n/a"])");  // untouched

  r = run({"allow", "add", "+44 7700 900456"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "allowed +447700900456\n");
  EXPECT_EQ(read_home_file(kAllowFile), "[\n  \"447700900123\",\n  \"447700900456\"\n]\n");

  EXPECT_EQ(run({"allow", "add", "123456707700900123"}).out, "+123456707700900123 was already allowed\n");
  write_home_file(kAllowFile, R"(["447700900123", "07700900123", "447700900456"])");
  r = run({"allow", "rm", "700900123"});
  EXPECT_EQ(r.out, "removed 700900123\n");
  EXPECT_EQ(read_home_file(kAllowFile), "[\n  \"447700900456\"\n]\n");
  EXPECT_EQ(run({"allow", "remove", "+44 7700 900456"}).out, "removed +44 7700 900456\n");
  EXPECT_EQ(read_home_file(kAllowFile), "[]\n");
}

TEST_F(AllowVerb, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"allow", "add"}, "usage: dezuzuvu allow add <number>"},
      {{"allow", "add", "abc"}, "\"abc\" has no digits in it"},
      {{"allow", "add", "a\"b\\c\n"}, "\"a\\\"b\\\\c\\n\" has no digits in it"},
      {{"allow", "rm"}, "usage: dezuzuvu allow rm <number>"},
      {{"allow", "rm", "555"}, "555 was not on the list"},
      {{"allow", "frobnicate"}, "unknown: allow frobnicate (expected list, add, rm)"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "marlo-dezuzuvu: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(fleet_ / kAllowFile));
  }
}

TEST_F(AllowVerb, AFileThatDoesNotParseRefusesEverybodyAndIsNotOverwritten) {
  const std::string broken = R"(["447700900123", 5])";
  write_home_file(kAllowFile, broken);
  auto r = run({"allow"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("(empty"));
  const std::string warning = "[WARN dezuzuvu::allowlist] " + (fleet_ / kAllowFile).string() +
                              " is not a JSON array of numbers (";
  EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
  EXPECT_TRUE(r.err.ends_with(") — refusing everybody\n")) << r.err;
  r = run({"allow", "add", "447700900999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("not overwriting it") != std::string::npos) << r.err;
  EXPECT_EQ(read_home_file(kAllowFile), broken);
}

}  // namespace
}  // namespace dezuzuvu
