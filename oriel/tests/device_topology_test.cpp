// The topology's generation and change log, and the device registry cache on top of it.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "lid_pn_test_support.hpp"
#include "cache_store/memory_cache_store.hpp"
#include "oriel/testing/log_capture.hpp"

namespace device_topology_test {
namespace {

using namespace lid_pn_test;

// The first tests drive a change counter with a bounded log, the later ones a cache whose writes
// record their changes in it. A change raises the generation by one however many keys it names,
// and logs one entry per key. unchanged_for then tells whether a key accepted by the predicate
// changed after a given generation, and it answers false once the log no longer reaches back that
// far. Stores and drops in the cache need the guard from lock_registry, while promote takes no
// guard and records nothing.
auto only(std::string k) {
  return [k](std::string_view key) { return key == k; };
}
// This accepts no key, so a false answer from unchanged_for must come from the floor and not from
// a logged change.
auto none() {
  return [](std::string_view) { return false; };
}

TEST(DeviceTopology, GenerationsAndTheChangeLog) {
  auto t = DeviceTopology::create();
  EXPECT_EQ(t->current(), 0u);
  // With nothing logged, even a predicate that accepts every key sees no change.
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
  // A key named twice is logged twice but raises the generation once: 2 + 2 entries over two
  // generations.
  t->record_change({"K", "K"});
  EXPECT_EQ(t->current(), 2u);
  EXPECT_EQ(t->log_snapshot().size(), 4u);
}

TEST(DeviceTopology, EvictionRaisesTheFloor) {
  auto t = DeviceTopology::create();
  // The log holds 256 entries, so the 257th pushes out the one of generation 1 and the floor
  // becomes 1.
  for (int i = 1; i <= 257; ++i) t->record_change({std::to_string(i)});
  EXPECT_EQ(t->current(), 257u);
  EXPECT_EQ(t->floor(), 1u);
  // Generation 0 lies below the floor. The lost entry can no longer be compared with any
  // predicate, so the answer has to be "changed" even for one that accepts nothing.
  EXPECT_FALSE(t->unchanged_for(0, none()));
  EXPECT_TRUE(t->unchanged_for(1, none()));
  // At the floor the log is complete again: key 2 changed at generation 2, which is after 1 but
  // not after 2.
  EXPECT_FALSE(t->unchanged_for(1, only("2")));
  EXPECT_TRUE(t->unchanged_for(2, only("2")));

  auto pairs = DeviceTopology::create();
  // 128 changes of two keys fill the 256 places exactly, so nothing is lost yet and the floor
  // stays at 0.
  for (int i = 1; i <= 128; ++i) pairs->record_change({"a" + std::to_string(i), "b" + std::to_string(i)});
  EXPECT_EQ(pairs->floor(), 0u);
  pairs->record_change({"c"});
  // Only a1 is pushed out, yet the floor rises to 1, because generation 1 is no longer complete in
  // the log.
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
  // The lambda and second are used by reference inside the spawned task, so both must live until
  // it finishes, which the last run below ensures.
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    auto g2 = co_await cl.topology->lock_registry();
    second = true;
  };
  auto enter = cl.rt.enter();
  auto task = cl.rt.handle()->spawn(waiter());
  cl.rt.run_until_idle();
  EXPECT_FALSE(second);
  // Unlocking only makes the waiter ready. It gets the lock when the runtime runs again.
  g.unlock();
  cl.rt.run_until_idle();
  EXPECT_TRUE(second);
}

TEST(DeviceRegistryCache, StoresDropsAndWhatTheyRecord) {
  Client cl;
  auto g = cl.run(cl.topology->lock_registry());
  auto rec = std::make_shared<const DeviceListRecord>(record("L", {0, 1}));
  // The first list names the keys to log, and the next argument is the one key the record is
  // stored under. P is therefore logged twice but cannot be read back.
  cl.run(cl.registry->insert(g, {"L", "P", "P"}, "L", rec));
  EXPECT_EQ(cl.topology->current(), 1u);
  EXPECT_EQ(cl.topology->log_snapshot().size(), 3u);
  EXPECT_EQ(cl.run(cl.registry->get("L")), rec);
  EXPECT_EQ(cl.run(cl.registry->get("P")), std::nullopt);

  // Dropping a key that was not cached still counts as a change, so callers need not check first.
  cl.run(cl.registry->invalidate(g, "absent"));
  EXPECT_EQ(cl.topology->current(), 2u);
  EXPECT_EQ(cl.topology->log_snapshot().back().key, "absent");

  // promote fills the cache from a read. The list itself has not changed, so the generation stays
  // and results based on it remain current.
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
  // The read one second before the limit would restart the hour if reads extended an entry. The
  // entry is gone at 3599 + 1 = 3600 seconds.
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
  // This is valid JSON, but the user is a number where the record holds text, so it gets as far as
  // deserialising and fails there.
  const std::string junk = "{\"user\":1}";
  store->put_raw("device_registry", "L", oriel::cache_store::Bytes(junk.begin(), junk.end()));
  EXPECT_EQ(cl.run(cache->get("L")), std::nullopt);
  // The second failure happens in the store itself, before there are bytes to read. Both kinds
  // give a miss and one log line, so a caller can go on to its next source.
  store->set_fault(oriel::cache_store::MemoryCacheStore::Fault::Fail);
  EXPECT_EQ(cl.run(cache->get("L")), std::nullopt);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("TypedCache[device_registry]: deserialise failed for "), std::string::npos);
  EXPECT_NE(lines[1].find("TypedCache[device_registry]: get("), std::string::npos);
}

// The batch calls against the same calls one at a time, in memory and over an external
// store: the same entries, and the same changes in the same order, one per item or key.
TEST(DeviceRegistryCache, BatchesMatchSingleCalls) {
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external ? "external store" : "in memory");
    Client cl;
    // Each call makes its own store and is given its own topology, so the two caches can end up
    // alike only by doing the same work.
    auto make = [&](std::shared_ptr<DeviceTopology> topology) {
      oriel::cache_config::CacheConfig config;
      if (external) config.stores.device_registry = std::make_shared<oriel::cache_store::MemoryCacheStore>();
      return DeviceRegistryCache::from_config(config, std::move(topology));
    };
    auto one_by_one_topology = DeviceTopology::create();
    auto batched = make(cl.topology);
    auto one_by_one = make(one_by_one_topology);
    // Each cache needs the guard of its own topology, hence two locks.
    auto g = cl.run(cl.topology->lock_registry());
    auto g2 = cl.run(one_by_one_topology->lock_registry());
    auto a = std::make_shared<const DeviceListRecord>(record("A", {0, 1}));
    auto b = std::make_shared<const DeviceListRecord>(record("B", {0}));
    auto a2 = std::make_shared<const DeviceListRecord>(record("A", {0, 2}));
    using Insert = DeviceRegistryCache::Insert;
    // A stored twice keeps the later record; the four-key change is allocated, not inline.
    const std::vector<Insert> inserts = {{{"A", "PA", "PA"}, "A", a}, {{"B"}, "B", b}, {{"A", "PA", "x", "y"}, "A", a2}};
    cl.run(batched->insert_many(g, inserts));
    for (const auto& i : inserts) cl.run(one_by_one->insert(g2, i.topology_keys, i.key, i.record));
    // An empty batch must record nothing. One extra change would make the final count 7 instead of
    // 6.
    cl.run(batched->insert_many(g, {}));
    const std::vector<std::string> keys = {"A", "PA", "B", "none"};
    // Compared by content: the external store hands out copies.
    auto content = [](const std::optional<oriel::device_topology::SharedDeviceList>& r) {
      return r ? std::optional<DeviceListRecord>(**r) : std::nullopt;
    };
    auto got = cl.run(batched->get_many(keys));
    ASSERT_EQ(got.size(), keys.size());
    // Results line up with the keys asked for, misses included. PA was only a key to log, so it is
    // a miss like "none".
    const std::optional<DeviceListRecord> want[] = {*a2, std::nullopt, *b, std::nullopt};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(content(got[i]), want[i]) << keys[i];
      EXPECT_EQ(content(cl.run(one_by_one->get(keys[i]))), want[i]) << keys[i];
    }
    // B is dropped twice and "absent" was not stored, yet each counts: 3 inserts + 3 drops = 6
    // generations.
    const std::vector<std::string> dropped = {"B", "absent", "B"};
    cl.run(batched->invalidate_many(g, dropped));
    for (const auto& k : dropped) cl.run(one_by_one->invalidate(g2, k));
    EXPECT_EQ(cl.run(batched->get("B")), std::nullopt);
    EXPECT_TRUE(cl.run(batched->get("A")));
    EXPECT_EQ(cl.topology->current(), 6u);
    EXPECT_EQ(cl.topology->current(), one_by_one_topology->current());
    auto log = cl.topology->log_snapshot();
    auto expected = one_by_one_topology->log_snapshot();
    ASSERT_EQ(log.size(), expected.size());
    // Equal totals would not show a different order or grouping, so generation and key are
    // compared entry by entry.
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].generation, expected[i].generation) << i;
      EXPECT_EQ(log[i].key, expected[i].key) << i;
    }
  }
}

}  // namespace
}  // namespace device_topology_test
