// LID-PN entries: learning-source texts, stored-row conversion, the JSON form and its
// strict reader (also as the external cache store reads it).

#include <gtest/gtest.h>

#include <string>

#include "cache_store/memory_cache_store.hpp"
#include "oriel/cache_store/typed_cache.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_core/types/lid_pn.hpp"

namespace lid_pn_entry_test {
namespace {

using oriel::lid_pn_cache::entry_to_mapping;
using oriel::lid_pn_cache::mapping_to_entry;
using oriel_core::types::lid_pn::from_json_text;
using oriel_core::types::lid_pn::LearningSource;
using oriel_core::types::lid_pn::LidPnEntry;
using oriel_core::types::lid_pn::to_json_text;

TEST(LidPnEntry, EveryWireStringRoundTripsAndNothingElseMatches) {
  const char* wire[] = {"usync",           "peer_pn_message",       "peer_lid_message", "recipient_latest_lid",
                        "migration_sync_latest", "migration_sync_old", "blocklist_active", "blocklist_inactive",
                        "pairing",         "device_notification",   "other"};
  for (int i = 0; i < 11; ++i) {
    auto s = LearningSource::try_from(wire[i]);
    ASSERT_TRUE(s) << wire[i];
    EXPECT_EQ(static_cast<int>(*s), i);
    EXPECT_EQ(s->as_str(), wire[i]);
    EXPECT_EQ(LearningSource::parse(wire[i]), *s);
  }
  for (std::string bad : {"USYNC", " usync", "usync ", ""}) {
    auto s = LearningSource::try_from(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "unknown LearningSource: " + bad);
    EXPECT_EQ(LearningSource::parse(bad), LearningSource::Other);
  }
}

TEST(LidPnEntry, RowsConvertBothWays) {
  auto e = mapping_to_entry({"100", "155", 0, "migration_sync_old", 999});
  EXPECT_EQ(e, LidPnEntry::with_timestamp("100", "155", 0, LearningSource::MigrationSyncOld));
  EXPECT_EQ(mapping_to_entry({"1", "2", 5, "from_the_future", 7}).learning_source, LearningSource::Other);

  auto entry = LidPnEntry::with_timestamp("L", "P", 1700000000, LearningSource::PeerLidMessage);
  auto row = entry_to_mapping(entry);
  EXPECT_EQ(row, (oriel::store::LidPnMappingEntry{"L", "P", 1700000000, "peer_lid_message", 1700000000}));
  EXPECT_EQ(mapping_to_entry(row), entry);
}

TEST(LidPnEntry, WritesCompactJsonInFixedOrderAndReadsItBack) {
  auto e = LidPnEntry::with_timestamp("1\"2\\3", "4\n5\x01", -1, LearningSource::Usync);
  const std::string text = to_json_text(e);
  EXPECT_EQ(text, R"({"lid":"1\"2\\3","phone_number":"4\n5\u0001","created_at":-1,"learning_source":"usync"})");
  auto back = from_json_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

TEST(LidPnEntry, StrictReaderCases) {
  const auto want = LidPnEntry::with_timestamp("L", "P", 7, LearningSource::Pairing);
  struct Case {
    const char* json;
    const char* error;  // "" for success (reads as `want`)
  };
  const Case cases[] = {
      {R"({"learning_source":"pairing","created_at":7,"phone_number":"P","lid":"L","x":{"a":[1,{"b":2}]}})", ""},
      {R"(["L","P",7,"pairing"])", ""},
      {R"({"lid":"L","phone_number":"P","learning_source":"pairing"})", "missing field `created_at`"},
      {R"({"lid":"L","lid":"M","phone_number":"P","created_at":7,"learning_source":"pairing"})",
       "duplicate field `lid`"},
      {R"(["L","P",7])", "invalid length 3, expected struct LidPnEntry with 4 elements"},
      {R"(["L","P",7,"pairing","extra"])", "invalid length 5, expected struct LidPnEntry with 4 elements"},
      {R"({"lid":"L","phone_number":"P","created_at":1.5,"learning_source":"pairing"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"lid":"L","phone_number":"P","created_at":9223372036854775808,"learning_source":"pairing"})",
       "invalid value: integer, expected i64"},
      {R"({"lid":["L"],"phone_number":"P","created_at":7,"learning_source":"pairing"})",
       "invalid type: sequence, expected a string"},
      {R"({"lid":"L","phone_number":"P","created_at":7,"learning_source":3})",
       "invalid type: integer, expected a known wire enum string"},
      {R"({"lid":"L","phone_number":"P","created_at":7,"learning_source":"Pairing"})",
       "unknown LearningSource: Pairing"},
      {R"("L")", "invalid type: string, expected struct LidPnEntry"},
      {R"(12)", "invalid type: integer, expected struct LidPnEntry"},
      {R"({"lid":"L",)", "syntax error at byte 12"},
      {R"({"lid":1,"x":})", "syntax error at byte 14"},  // the syntax error wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = from_json_text(c.json);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The external cache reads stored bytes with the strict reader: a repeated key is a miss.
TEST(LidPnEntry, ExternalCacheRefusesRepeatedKeys) {
  using Cache = oriel::cache_store::TypedCache<oriel::portable_cache::SharedString, std::shared_ptr<const LidPnEntry>>;
  oriel_core::runtime::ManualClockRuntime rt;
  auto store = std::make_shared<oriel::cache_store::MemoryCacheStore>();
  oriel::testing::LogCapture log("oriel::cache_store");
  Cache cache = Cache::external(store, "lid_pn_by_pn", std::nullopt);
  const std::string good = R"({"lid":"L","phone_number":"P","created_at":7,"learning_source":"usync"})";
  store->put_raw("lid_pn_by_pn", "P", oriel::cache_store::Bytes(good.begin(), good.end()));
  auto hit = rt.block_on(cache.get("P"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(**hit, LidPnEntry::with_timestamp("L", "P", 7, LearningSource::Usync));

  const std::string twice = R"({"lid":"L","phone_number":"P","created_at":7,"created_at":8,"learning_source":"usync"})";
  store->put_raw("lid_pn_by_pn", "P", oriel::cache_store::Bytes(twice.begin(), twice.end()));
  EXPECT_FALSE(rt.block_on(cache.get("P")));
  EXPECT_TRUE(log.has("warning TypedCache[lid_pn_by_pn]: deserialise failed for " + oriel_core::text::phone_token("P") +
                      ": duplicate field `created_at`"));
}

}  // namespace
}  // namespace lid_pn_entry_test
