// The topology's generation and change log, and the device registry cache on top of it.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "lid_pn_test_support.hpp"
#include "cache_store/memory_cache_store.hpp"
#include "oriel/testing/log_capture.hpp"

namespace {

using namespace lid_pn_test;

auto only(std::string k) {
  return [k](std::string_view key) { return key == k; };
}
auto none() {
  return [](std::string_view) { return false; };
}

TEST(DeviceTopology, GenerationsAndTheChangeLog) {
  auto t = DeviceTopology::create();
  EXPECT_EQ(t->current(), 0u);
  EXPECT_TRUE(t->unchanged_for(0, [](std::string_view) { return true; }));
  t->record_change({"L", "P"});
  EXPECT_EQ(t->current(), 1u);
  auto log = t->log_snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].generation, 1u);
  EXPECT_EQ(log[1].generation, 1u);
  EXPECT_TRUE(t->unchanged_for(1, only("L")));  // a change at the given generation is no change
  EXPECT_FALSE(t->unchanged_for(0, only("L")));
  EXPECT_TRUE(t->unchanged_for(0, only("M")));
  EXPECT_TRUE(t->unchanged_for(0, only("l")));  // byte-exact
  t->record_change({"K", "K"});
  EXPECT_EQ(t->current(), 2u);
  EXPECT_EQ(t->log_snapshot().size(), 4u);
}

TEST(DeviceTopology, EvictionRaisesTheFloor) {
  auto t = DeviceTopology::create();
  for (int i = 1; i <= 257; ++i) t->record_change({std::to_string(i)});
  EXPECT_EQ(t->current(), 257u);
  EXPECT_EQ(t->floor(), 1u);
  EXPECT_FALSE(t->unchanged_for(0, none()));
  EXPECT_TRUE(t->unchanged_for(1, none()));
  EXPECT_FALSE(t->unchanged_for(1, only("2")));
  EXPECT_TRUE(t->unchanged_for(2, only("2")));

  auto pairs = DeviceTopology::create();
  for (int i = 1; i <= 128; ++i) pairs->record_change({"a" + std::to_string(i), "b" + std::to_string(i)});
  EXPECT_EQ(pairs->floor(), 0u);
  pairs->record_change({"c"});
  EXPECT_EQ(pairs->floor(), 1u);
  auto log = pairs->log_snapshot();
  ASSERT_EQ(log.size(), 256u);
  EXPECT_EQ(log.front().key, "b1");  // the second key of generation 1 is still held
  EXPECT_EQ(log.front().generation, 1u);
}

TEST(DeviceTopology, RegistryLockIsExclusive) {
  Client cl;
  auto g = cl.run(cl.topology->lock_registry());
  bool second = false;
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    auto g2 = co_await cl.topology->lock_registry();
    second = true;
  };
  auto enter = cl.rt.enter();
  auto task = cl.rt.handle()->spawn(waiter());
  cl.rt.run_until_idle();
  EXPECT_FALSE(second);
  g.unlock();
  cl.rt.run_until_idle();
  EXPECT_TRUE(second);
}

TEST(DeviceRegistryCache, StoresDropsAndWhatTheyRecord) {
  Client cl;
  auto g = cl.run(cl.topology->lock_registry());
  auto rec = std::make_shared<const DeviceListRecord>(record("L", {0, 1}));
  cl.run(cl.registry->insert(g, {"L", "P", "P"}, "L", rec));
  EXPECT_EQ(cl.topology->current(), 1u);
  EXPECT_EQ(cl.topology->log_snapshot().size(), 3u);
  EXPECT_EQ(cl.run(cl.registry->get("L")), rec);
  EXPECT_EQ(cl.run(cl.registry->get("P")), std::nullopt);

  cl.run(cl.registry->invalidate(g, "absent"));
  EXPECT_EQ(cl.topology->current(), 2u);
  EXPECT_EQ(cl.topology->log_snapshot().back().key, "absent");

  cl.run(cl.registry->promote("Q", rec));
  EXPECT_EQ(cl.topology->current(), 2u);
  EXPECT_EQ(cl.run(cl.registry->get("Q")), rec);
  // A reader's older row never replaces what a writer stored.
  auto stale = std::make_shared<const DeviceListRecord>(record("L", {0}));
  cl.run(cl.registry->promote("L", stale));
  EXPECT_EQ(cl.run(cl.registry->get("L")), rec);
}

TEST(DeviceRegistryCache, EntriesExpireAfterAnHourFromTheirStore) {
  Client cl;
  auto g = cl.run(cl.topology->lock_registry());
  auto rec = std::make_shared<const DeviceListRecord>(record("L", {0}));
  cl.run(cl.registry->insert(g, {"L"}, "L", rec));
  cl.rt.advance(oriel_core::Duration::from_secs(3599));
  EXPECT_EQ(cl.run(cl.registry->get("L")), rec);  // reading does not extend it
  cl.rt.advance(oriel_core::Duration::from_secs(1));
  EXPECT_EQ(cl.run(cl.registry->get("L")), std::nullopt);
}

TEST(DeviceRegistryCache, ExternalStoreFailuresReadAsMisses) {
  Client cl;
  oriel::cache_config::CacheConfig config;
  auto store = std::make_shared<oriel::cache_store::MemoryCacheStore>();
  config.stores.device_registry = store;
  auto cache = DeviceRegistryCache::from_config(config, cl.topology);
  oriel::testing::LogCapture log("oriel::cache_store");
  const std::string junk = "{\"user\":1}";
  store->put_raw("device_registry", "L", oriel::cache_store::Bytes(junk.begin(), junk.end()));
  EXPECT_EQ(cl.run(cache->get("L")), std::nullopt);
  store->set_fault(oriel::cache_store::MemoryCacheStore::Fault::Fail);
  EXPECT_EQ(cl.run(cache->get("L")), std::nullopt);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("TypedCache[device_registry]: deserialise failed for "), std::string::npos);
  EXPECT_NE(lines[1].find("TypedCache[device_registry]: get("), std::string::npos);
}

}  // namespace
