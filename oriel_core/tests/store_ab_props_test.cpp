/*
 * Checks how cached property strings are turned into flags and integers, and how batches of them
 * update the cache. A batch of code and text pairs goes in through apply_props, whose last
 * argument marks it as a delta; the getters then look a value up by the descriptor's code and use
 * its default when nothing usable is stored. Cache calls that return awaitables are driven to
 * completion by block_on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/store/ab_props.hpp"

namespace {

using oriel_core::store::AbProp;
using oriel_core::store::AbPropsCache;
namespace props = oriel_core::store::ab_props;
using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;

TEST(AbPropsCache, FlagValues) {
  oriel_core::runtime::ManualClockRuntime rt;
  struct Case {
    std::optional<std::string> stored;
    bool on;
  };
  // Only "1" and "true" or "enabled" in differing letter case are shown to turn a flag on.
  // Surrounding space is not trimmed, so " true" is off.
  for (const Case& c : std::vector<Case>{{"Enabled", true},
                                         {"TRUE", true},
                                         {"1", true},
                                         {"0", false},
                                         {"on", false},
                                         {"yes", false},
                                         {"", false},
                                         {" true", false},
                                         {std::nullopt, false}}) {
    // A fresh cache per case keeps the previous case's value from leaking into the absent one.
    AbPropsCache cache;
    if (c.stored) rt.block_on(cache.apply_props(Pairs{{props::kNctTokenSendEnabled.code, *c.stored}}, false));
    EXPECT_EQ(rt.block_on(cache.is_enabled(props::kNctTokenSendEnabled)), c.on) << c.stored.value_or("(absent)");
  }
}

TEST(AbPropsCache, IntegerValuesFallBackToTheDefault) {
  oriel_core::runtime::ManualClockRuntime rt;
  struct Case {
    std::optional<std::string> stored;
    std::int64_t value;
  };
  // The whole text must be a number: "12h" gives the default 604800, not 12, and a value too large
  // for 64 bits does the same instead of saturating.
  for (const Case& c : std::vector<Case>{{"86400", 86400},
                                         {"-5", -5},
                                         {"+7", 7},
                                         {"12h", 604800},
                                         {"99999999999999999999", 604800},
                                         {"", 604800},
                                         {"-", 604800},
                                         {std::nullopt, 604800}}) {
    AbPropsCache cache;
    if (c.stored) rt.block_on(cache.apply_props(Pairs{{props::kTctokenDuration.code, *c.stored}}, false));
    EXPECT_EQ(rt.block_on(cache.get_int(props::kTctokenDuration)), c.value) << c.stored.value_or("(absent)");
  }
  // Read with the other kind of descriptor and nothing stored: false and 0.
  AbPropsCache empty;
  // A default of the other type is not converted: 5 does not become true here, nor true become 1
  // below.
  EXPECT_FALSE(rt.block_on(empty.is_enabled(AbProp{std::int64_t{5}, "n", 865})));
  EXPECT_EQ(rt.block_on(empty.get_int(AbProp{true, "f", 9435})), 0);
}

TEST(AbPropsCache, FullAnswersReplaceAndSeedDeltasMerge) {
  oriel_core::runtime::ManualClockRuntime rt;
  AbPropsCache cache;
  EXPECT_FALSE(cache.is_seeded());
  rt.block_on(cache.apply_props(Pairs{{865, "100"}, {909, "8"}, {4242, "untracked"}}, true));
  EXPECT_FALSE(cache.is_seeded());  // a delta never seeds
  EXPECT_EQ(rt.block_on(cache.get_int(props::kTctokenDuration)), 100);

  rt.block_on(cache.apply_props(Pairs{{865, "200"}, {9435, "true"}, {4242, "1"}}, false));
  EXPECT_TRUE(cache.is_seeded());
  EXPECT_EQ(rt.block_on(cache.get_int(props::kTctokenDuration)), 200);
  EXPECT_EQ(rt.block_on(cache.get_int(props::kTctokenNumBuckets)), 4);  // gone with the full answer
  EXPECT_TRUE(rt.block_on(cache.is_enabled(props::kLidOneOnOneMigrationEnabled)));
  // The full answer carried "1" for 4242, which would read as on, yet the untracked code still
  // yields the descriptor's false.
  EXPECT_FALSE(rt.block_on(cache.is_enabled(AbProp{false, "untracked", 4242})));

  // When one batch repeats a code, the last pair wins: 16, then 32, reads as 32.
  rt.block_on(cache.apply_props(Pairs{{997, "16"}, {997, "32"}}, true));
  EXPECT_EQ(rt.block_on(cache.get_int(props::kTctokenNumBucketsSender)), 32);
  EXPECT_EQ(rt.block_on(cache.get_int(props::kTctokenDuration)), 200);  // kept by the delta
  EXPECT_TRUE(cache.is_seeded());
}

}  // namespace
