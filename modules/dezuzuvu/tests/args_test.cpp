// Argument helpers every verb uses.
#include <gtest/gtest.h>

#include "args.hpp"

namespace dezuzuvu {
namespace {

struct PositionalCase {
  Args args;
  Args expected;
};

TEST(Positionals, SkipFlagsAndTheValuesOfValueFlags) {
  const PositionalCase cases[] = {
      {{"+4420", "--as", "bot", "hello", "--json", "x"}, {"+4420", "hello", "x"}},
      {{"-", "--", "a"}, {"-", "a"}},
      {{"-h", "--help"}, {"-h"}},
      {{"--as=bot", "x"}, {"x"}},  // joined form is a flag of another name, takes no value
      {{"a", "--as"}, {"a"}},      // value flag last: ends the walk, hides nothing
      {{"--param", "--param", "x"}, {"x"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(positionals(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(FlagValues, TakeTheNextArgumentWhateverItLooksLike) {
  EXPECT_EQ(flag_values({"--param", "--param", "x"}, "--param"), Args{"--param"});
  EXPECT_EQ(flag_values({"--param", "a", "y", "--param", "b"}, "--param"), (Args{"a", "b"}));
  EXPECT_EQ(flag_values({"x", "--param"}, "--param"), Args{});
  EXPECT_EQ(flag_values({"--Param", "a"}, "--param"), Args{});  // case-sensitive
  EXPECT_EQ(first_flag_value({"--as", "one", "--as", "two"}, "--as"), "one");
  EXPECT_EQ(first_flag_value({"--as"}, "--as"), std::nullopt);
}

TEST(Normalise, KeepsOnlyAsciiDigits) {
  EXPECT_EQ(normalise("+44 7700 900000"), "447700900000");
  EXPECT_EQ(normalise("(447700900000)"), "447700900000");
  EXPECT_EQ(normalise("\xd9\xa3x"), "");  // Arabic-Indic three is not an ASCII digit
}

}  // namespace
}  // namespace dezuzuvu
