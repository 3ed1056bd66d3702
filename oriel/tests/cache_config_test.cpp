// CacheConfig: its defaults, the rules that turn it into caches, the memo switch, and the
// group information cache built once on first use.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "oriel/testing/log_capture.hpp"
#include "cache_test_support.hpp"
#include "oriel/cache_store/cache_config.hpp"
#include "cache_store/memory_cache_store.hpp"
#include "portable_cache/eviction_predicates.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace cache_config_test {
namespace {

using namespace std::chrono_literals;
using namespace oriel::cache_config;
using oriel::cache_store::MemoryCacheStore;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using Lock = std::shared_ptr<oriel_core::sync::Mutex>;

TEST(CacheConfigTest, Defaults) {
  const CacheConfig c;
  const Duration h = Duration::from_secs(3600);
  struct Row {
    const char* name;
    CacheEntryConfig got, want;
  } rows[] = {
      {"group_cache", c.group_cache, {250, h}},
      {"device_registry_cache", c.device_registry_cache, {5000, h}},
      {"lid_pn_cache", c.lid_pn_cache, {std::numeric_limits<std::uint64_t>::max(), std::nullopt}},
      {"recent_messages", c.recent_messages, {0, Duration::from_secs(300)}},
      {"retry_counts", c.retry_counts, {500, h}},
      {"undecryptable_events", c.undecryptable_events, {1000, Duration::from_secs(300)}},
      {"pdo_requests", c.pdo_requests, {200, Duration::from_secs(30)}},
      {"pdo_requested_ids", c.pdo_requested_ids, {512, Duration::from_secs(86'400)}},
      {"sender_key_devices", c.sender_key_devices, {500, h}},
      {"session_recreations", c.session_recreations, {256, h}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(c.session_locks_capacity, 10'000u);
  EXPECT_EQ(c.chat_lanes_capacity, 5000u);
  EXPECT_EQ(c.group_locks_capacity, 512u);
  EXPECT_EQ(c.resend_buckets_capacity, 4096u);
  EXPECT_EQ(c.sent_message_retention_secs, 7200u);
  EXPECT_EQ(c.msg_secret_retention, (MsgSecretRetention{Duration::from_secs(2'592'000), Duration::from_secs(7'776'000),
                                                        Duration::from_secs(2'592'000)}));
  EXPECT_EQ(c.msg_secret_policy, MsgSecretPolicy::Managed);
  EXPECT_EQ(static_cast<int>(MsgSecretPolicy::Disabled), 3);
  EXPECT_TRUE(c.seed_msg_secrets_from_history);
  EXPECT_EQ(c.original_message_resolver, nullptr);
  EXPECT_EQ(c.original_message_resolver_timeout, Duration::from_secs(5));
  EXPECT_FALSE(c.stores.group || c.stores.device_registry || c.stores.lid_pn);
}

TEST(CacheConfigTest, BuildRules) {
  ManualClockRuntime rt;
  const CacheConfig c;
  // A plain capacity of 0 means 1, not off.
  auto locks = build_plain_cache<std::string, int>(0);
  EXPECT_EQ(locks.max_capacity(), std::optional<std::uint64_t>(1));
  rt.block_on(locks.insert("a", 1));
  rt.block_on(locks.insert("b", 2));
  EXPECT_EQ(cache_test::keys_in_order(locks), (std::vector<std::string>{"b"}));
  // An entry capacity of 0 switches the cache off: recently sent payloads keep nothing.
  auto recent = build_entry_cache<std::string, int>(c.recent_messages, TimeLimitUse::TimeToLive);
  rt.block_on(recent.insert("m", 1));
  EXPECT_EQ(rt.block_on(recent.get("m")), std::nullopt);
  EXPECT_EQ(recent.time_to_live(), Duration::from_secs(300));
  // The time limit is a time to idle where the table says so, else a time to live.
  auto skd = build_entry_cache<std::string, int>(c.sender_key_devices, TimeLimitUse::TimeToIdle);
  EXPECT_EQ(skd.time_to_idle(), Duration::from_secs(3600));
  EXPECT_EQ(skd.time_to_live(), std::nullopt);
  // The LID-PN caches have no limit and a capacity never reached.
  auto lid = build_entry_cache<std::uint32_t, int>(c.lid_pn_cache, TimeLimitUse::TimeToIdle);
  auto fill = [](PortableCache<std::uint32_t, int> cache) -> boost::asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 2000; ++i) co_await cache.insert(i, 0);
  };
  rt.block_on(fill(lid));
  rt.advance(Duration::from_secs(1'000'000));
  EXPECT_EQ(cache_test::inner_of(lid).entries.size(), 2000u);
  EXPECT_EQ(rt.block_on(lid.get(0u)), 0);
  // With a store the typed cache is external, with its namespace and the limit as ttl.
  auto store = std::make_shared<MemoryCacheStore>();
  using DeviceCache = oriel::cache_store::TypedCache<std::string, std::shared_ptr<const oriel::cache_store::DeviceListRecord>>;
  auto ext = build_typed_cache<std::string, std::shared_ptr<const oriel::cache_store::DeviceListRecord>>(
      c.device_registry_cache, TimeLimitUse::TimeToLive, store, kDeviceRegistryNamespace, c.stores.call_timeout);
  EXPECT_TRUE(ext.is_external());
  EXPECT_EQ(ext.external_namespace(), "device_registry");
  EXPECT_EQ(ext.external_ttl(), Duration::from_secs(3600));
  DeviceCache mem = build_typed_cache<std::string, std::shared_ptr<const oriel::cache_store::DeviceListRecord>>(
      c.device_registry_cache, TimeLimitUse::TimeToLive, nullptr, kDeviceRegistryNamespace, c.stores.call_timeout);
  ASSERT_NE(mem.memory(), nullptr);
  EXPECT_EQ(mem.memory()->max_capacity(), std::optional<std::uint64_t>(5000));
}

TEST(CacheConfigTest, DeviceMemosOnlyWithoutDeviceOrLidStores) {
  auto store = std::make_shared<MemoryCacheStore>();
  struct Row {
    bool group, device_registry, lid_pn, memos;
  } rows[] = {
      {false, false, false, true},
      {false, true, false, false},
      {false, false, true, false},
      {true, false, false, true},
      {true, true, true, false},
  };
  for (const auto& r : rows) {
    CacheConfig c;
    if (r.group) c.stores.group = store;
    if (r.device_registry) c.stores.device_registry = store;
    if (r.lid_pn) c.stores.lid_pn = store;
    EXPECT_EQ(device_memos_enabled(c), r.memos) << r.group << r.device_registry << r.lid_pn;
  }
}

// A lock that a task holds is never evicted; the cache grows instead.
TEST(CacheConfigTest, HeldLocksAreNotEvicted) {
  ManualClockRuntime rt;
  auto cache = build_plain_cache<std::string, Lock>(1, &oriel::portable_cache::lock_is_evictable);
  Lock held = std::make_shared<oriel_core::sync::Mutex>();
  rt.block_on(cache.insert("a", held));
  rt.block_on(cache.insert("b", std::make_shared<oriel_core::sync::Mutex>()));
  EXPECT_EQ(cache_test::keys_in_order(cache), (std::vector<std::string>{"a", "b"}));
  held.reset();
  rt.block_on(cache.insert("c", std::make_shared<oriel_core::sync::Mutex>()));
  EXPECT_EQ(cache_test::keys_in_order(cache), (std::vector<std::string>{"c"}));
}

boost::asio::awaitable<void> fetch_group_cache(GroupCacheHolder* holder, const CacheConfig* config,
                                               std::shared_ptr<GroupCache>* out) {
  *out = co_await holder->get(*config);
}

TEST(CacheConfigTest, GroupCacheIsBuiltOnceOnFirstUse) {
  for (bool external : {false, true}) {
    SCOPED_TRACE(external);
    ManualClockRuntime rt;
    oriel::testing::LogCapture capture("oriel::client::accessors");
    CacheConfig config;
    if (external) config.stores.group = std::make_shared<MemoryCacheStore>();
    GroupCacheHolder holder;
    std::shared_ptr<GroupCache> a, b, c;
    {
      auto enter = rt.enter();
      oriel_core::runtime_impl::DefaultRuntime def;
      def.spawn_detached(fetch_group_cache(&holder, &config, &a));
      def.spawn_detached(fetch_group_cache(&holder, &config, &b));
      rt.run_until_idle();
    }
    rt.block_on(fetch_group_cache(&holder, &config, &c));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"debug Initializing Group Cache for the first time."}));
    EXPECT_EQ(a->is_external(), external);
    if (external) {
      EXPECT_EQ(a->external_namespace(), "group");
      EXPECT_EQ(a->external_ttl(), Duration::from_secs(3600));
    } else {
      EXPECT_EQ(a->memory()->max_capacity(), std::optional<std::uint64_t>(250));
      EXPECT_EQ(a->memory()->time_to_live(), Duration::from_secs(3600));
    }
  }
}

}  // namespace
}  // namespace cache_config_test
