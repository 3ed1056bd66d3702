// Sender-key holders of a group: the map built from stored rows and its warm rule, the
// cache with its invalidations, the loader over a real in-memory store (failures injected),
// and recording holders and losers of the key.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sender_key_device_cache/sender_key_device_cache.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace sender_key_device_cache_test {
namespace {

using namespace std::chrono_literals;
using namespace oriel::sender_key_device_cache;
using oriel_binary::Server;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::store::StoreError;
using Rows = std::vector<std::pair<std::string, bool>>;

Jid dev(std::string_view user, Server s, std::uint16_t device) { return Jid(user, s).with_device(device); }

struct Fixture {
  ManualClockRuntime rt;
  std::shared_ptr<oriel::testing::InMemoryBackend> mem = std::make_shared<oriel::testing::InMemoryBackend>();
  std::shared_ptr<oriel::testing::FaultyBackend> store = std::make_shared<oriel::testing::FaultyBackend>(mem);
  SenderKeyDeviceCache cache;

  Rows rows(const std::string& group) { return *rt.block_on(mem->get_sender_key_devices(group)); }
  DeviceMapPtr map(const std::string& group) { return rt.block_on(skdm_device_map(cache, store, group)); }
  bool cached(const std::string& group) { return rt.block_on(cache.get(group)).has_value(); }
};

TEST(SenderKeyDeviceMap, RowsAndTheWarmRule) {
  oriel::testing::LogCapture log("oriel::sender_key_device_cache");
  auto empty = SenderKeyDeviceMap::from_db_rows({});
  EXPECT_EQ(empty->generation(), 0u);
  EXPECT_FALSE(empty->device_and_primary_warm("u", 0));

  auto m = SenderKeyDeviceMap::from_db_rows(Rows{{"u@lid", true},
                                                 {"u:3@lid", true},
                                                 {"v:3@lid", true},
                                                 {"111:2@lid", true},
                                                 {"111:2@s.dezuzuvu.net", false},
                                                 {"no server here", true},
                                                 {"111@s.dezuzuvu.net", true}});
  EXPECT_TRUE(m->device_and_primary_warm("u", 3));
  EXPECT_TRUE(m->device_and_primary_warm("u", 0));
  EXPECT_FALSE(m->device_and_primary_warm("v", 3));    // no primary row
  EXPECT_FALSE(m->device_and_primary_warm("111", 2));  // the later row, on another server, wins
  EXPECT_TRUE(m->lists_device("111", 2));
  EXPECT_EQ(m->users().size(), 3u);
  EXPECT_TRUE(log.has("warning Skipping malformed device JID 'no server here': Invalid JID format: unknown server "
                      "'no server here'"));

  // Cold marking: flags in place, one generation step per call that changed something.
  const std::vector<Jid> primary{dev("u", Server::Pn, 0)};
  EXPECT_TRUE(m->mark_cold(primary));
  EXPECT_EQ(m->generation(), 1u);
  EXPECT_FALSE(m->device_and_primary_warm("u", 3));  // its own flag is still true
  EXPECT_FALSE(m->mark_cold(primary));               // already cold
  const std::vector<Jid> unlisted{dev("w", Server::Lid, 0)};
  EXPECT_FALSE(m->mark_cold(unlisted));
  const std::vector<Jid> two{dev("u", Server::Lid, 3), dev("111", Server::Lid, 0), dev("111", Server::Lid, 0)};
  EXPECT_TRUE(m->mark_cold(two));
  EXPECT_EQ(m->generation(), 2u);
}

TEST(SenderKeyDeviceCache, LoadsOnceCachesFailuresAndInvalidates) {
  Fixture f;
  const std::string g = "1-2@g.dz";
  f.rt.block_on(f.mem->set_sender_key_status(g, Rows{{"u@lid", true}}));
  auto first = f.map(g);
  EXPECT_TRUE(first->device_and_primary_warm("u", 0));
  EXPECT_EQ(f.map(g), first);  // shared, not reloaded
  EXPECT_EQ(f.store->calls("get_sender_key_devices"), 1u);
  f.rt.block_on(f.cache.invalidate(g));
  EXPECT_NE(f.map(g), first);
  EXPECT_EQ(f.store->calls("get_sender_key_devices"), 2u);

  // A failed read is logged and caches an empty map.
  oriel::testing::LogCapture log("oriel::send");
  const std::string h = "3-4@g.dz";
  f.store->fail_nth("get_sender_key_devices", 1, StoreError::validation("disk gone"));
  auto broken = f.map(h);
  EXPECT_TRUE(broken->users().empty());
  EXPECT_EQ(f.map(h), broken);
  EXPECT_TRUE(
      log.has("warning Failed to read sender key devices for 3-4@g.dz: data validation failed: disk gone"));
}

boost::asio::awaitable<void> load_into(SenderKeyDeviceCache cache, std::shared_ptr<oriel::store::ProtocolStore> store,
                                       DeviceMapPtr* out) {
  *out = co_await skdm_device_map(cache, store, "g@g.dz");
}

TEST(SenderKeyDeviceCache, ConcurrentFirstReadersShareOneLoad) {
  Fixture f;
  f.store->stall("get_sender_key_devices");
  DeviceMapPtr a, b;
  {
    auto enter = f.rt.enter();
    oriel_core::runtime_impl::DefaultRuntime def;
    def.spawn_detached(load_into(f.cache, f.store, &a));
    def.spawn_detached(load_into(f.cache, f.store, &b));
    f.rt.run_until_idle();
    EXPECT_FALSE(a);
    f.store->release("get_sender_key_devices");
    f.rt.run_until_idle();
  }
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.store->calls("get_sender_key_devices"), 1u);
}

TEST(SenderKeyDeviceCache, IdleEntriesExpireAndCapacityEvictsOldest) {
  ManualClockRuntime rt;
  SenderKeyDeviceCache cache(oriel::cache_config::CacheEntryConfig{2, oriel_core::Duration(3600s)});
  auto put = [&](std::string g) {
    return rt.block_on(cache.get_or_init(g, [](std::string) -> boost::asio::awaitable<DeviceMapPtr> {
      co_return SenderKeyDeviceMap::from_db_rows({});
    }(g)));
  };
  put("a");
  rt.advance(3599s);
  EXPECT_TRUE(rt.block_on(cache.get("a")));  // a read refreshes the idle stamp
  rt.advance(3599s);
  EXPECT_TRUE(rt.block_on(cache.get("a")));
  rt.advance(3600s);
  EXPECT_FALSE(rt.block_on(cache.get("a")));
  put("a");
  put("b");
  put("c");
  EXPECT_FALSE(rt.block_on(cache.get("a")));
  EXPECT_TRUE(rt.block_on(cache.get("b")));
  EXPECT_TRUE(rt.block_on(cache.get("c")));
}

TEST(SenderKeyDeviceCache, InvalidateEntriesForDevice) {
  Fixture f;
  f.rt.block_on(f.mem->set_sender_key_status("warm@g.dz", Rows{{"u:2@lid", true}}));
  f.rt.block_on(f.mem->set_sender_key_status("cold@g.dz", Rows{{"u:2@s.dezuzuvu.net", false}}));
  f.rt.block_on(f.mem->set_sender_key_status("other@g.dz", Rows{{"u:3@lid", true}, {"v:2@lid", true}}));
  for (const char* g : {"warm@g.dz", "cold@g.dz", "other@g.dz"}) f.map(g);
  f.rt.block_on(f.cache.invalidate_entries_for_device("u", 2));
  EXPECT_FALSE(f.cached("warm@g.dz"));
  EXPECT_FALSE(f.cached("cold@g.dz"));
  EXPECT_TRUE(f.cached("other@g.dz"));
  f.rt.block_on(f.cache.invalidate_entries_for_device("nobody", 0));
  EXPECT_TRUE(f.cached("other@g.dz"));
}

TEST(SenderKeyDeviceStatus, HoldersInvalidateLosersMarkColdOwnDevicesSkipped) {
  Fixture f;
  const std::string g = "g@g.dz";
  const OwnUsers own{"491", "L9"};
  f.rt.block_on(f.mem->set_sender_key_status(g, Rows{{"a@lid", true}, {"a:1@lid", true}, {"b@lid", true}}));
  auto map = f.map(g);

  // Only own devices: nothing written, entry kept.
  auto r = f.rt.block_on(set_sender_key_status_for_devices(
      f.store, f.cache, g, {dev("491", Server::Pn, 1), dev("L9", Server::Lid, 2)}, true, own));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(f.store->calls("set_sender_key_status"), 0u);
  EXPECT_TRUE(f.cached(g));

  // Losers: rows written false, the cached map patched in place, one generation step.
  r = f.rt.block_on(set_sender_key_status_for_devices(
      f.store, f.cache, g, {dev("a", Server::Lid, 0), dev("b", Server::Lid, 0), dev("n", Server::Lid, 0)}, false, own));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(map->generation(), 1u);
  EXPECT_FALSE(map->device_and_primary_warm("a", 1));
  EXPECT_EQ(f.rt.block_on(f.cache.get(g)), map);
  EXPECT_EQ(f.rows(g), (Rows{{"a:1@lid", true}, {"a@lid", false}, {"b@lid", false}, {"n@lid", false}}));

  // Holders, mixed with own devices: only the others written, the entry dropped.
  f.rt.block_on(update_sender_key_devices(f.store, f.cache, g, {dev("L9", Server::Lid, 1), dev("a", Server::Lid, 0)}, own));
  EXPECT_FALSE(f.cached(g));
  EXPECT_EQ(f.rows(g), (Rows{{"a:1@lid", true}, {"a@lid", true}, {"b@lid", false}, {"n@lid", false}}));
  EXPECT_TRUE(f.map(g)->device_and_primary_warm("a", 1));

  // Empty list: nothing at all.
  const auto writes = f.store->calls("set_sender_key_status");
  f.rt.block_on(update_sender_key_devices(f.store, f.cache, g, {}, own));
  EXPECT_EQ(f.store->calls("set_sender_key_status"), writes);
  EXPECT_TRUE(f.cached(g));
}

TEST(SenderKeyDeviceStatus, StoreFailures) {
  Fixture f;
  const std::string g = "g@g.dz";
  f.rt.block_on(f.mem->set_sender_key_status(g, Rows{{"a@lid", true}}));
  auto map = f.map(g);
  f.store->fail_always("set_sender_key_status", StoreError::validation("full"));

  // The failure comes back, wrapping the store error; the map is untouched.
  auto r = f.rt.block_on(set_sender_key_status_for_devices(f.store, f.cache, g, {dev("a", Server::Lid, 0)}, false,
                                                           std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(oriel_core::find_cause<StoreError>(r.error()), nullptr);
  EXPECT_TRUE(map->device_and_primary_warm("a", 0));
  EXPECT_EQ(map->generation(), 0u);

  // After a send the failure is only logged, and the entry dropped.
  oriel::testing::LogCapture log("oriel::send");
  f.rt.block_on(update_sender_key_devices(f.store, f.cache, g, {dev("b", Server::Lid, 0)}, OwnUsers{}));
  EXPECT_FALSE(f.cached(g));
  EXPECT_TRUE(log.has("warning Failed to update sender key devices for g@g.dz: failed to record sender key status: "
                      "data validation failed: full"));
}

}  // namespace
}  // namespace sender_key_device_cache_test
