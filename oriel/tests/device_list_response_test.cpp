// Applying device-list answers: raw-id resets, key-index carry-over and filtering, the
// authoritative rule, canonical keys and a failing batch write.

#include <gtest/gtest.h>

#include "lid_pn_test_support.hpp"
#include "device_registry/device_list_response.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"

namespace device_list_response_test {
namespace {

using namespace lid_pn_test;
using namespace oriel::device_registry;
using oriel::usync::DeviceListResponse;
using oriel::usync::UsyncDevice;
using oriel::usync::UserDeviceList;
using oriel_binary::Jid;
using oriel_binary::Server;

std::vector<std::uint8_t> key_index_bytes(std::uint32_t raw_id, std::uint32_t current, std::vector<std::uint32_t> valid) {
  oriel_proto::ADVKeyIndexList list;
  list.raw_id = raw_id;
  list.timestamp = 1'700'000'000;
  list.current_index = current;
  list.valid_indexes = std::move(valid);
  oriel_proto::ADVSignedKeyIndexList s;
  s.details = oriel_proto::encode(list);
  s.field_2 = std::vector<std::uint8_t>(64, 1);
  return oriel_proto::encode(s);
}

struct Apply : Client {
  std::vector<std::pair<std::string, DeviceListRecord>> cleared;
  ClearDeviceRecord clear = [this](std::string user, DeviceListRecord stale) -> boost::asio::awaitable<void> {
    cleared.emplace_back(std::move(user), std::move(stale));
    co_return;
  };

  std::expected<std::vector<Jid>, oriel_core::Error> apply(std::vector<UserDeviceList> lists, bool authoritative = false) {
    DeviceListResponse response;
    response.device_lists = std::move(lists);
    return run([&]() -> boost::asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> {
      auto guard = co_await topology->lock_registry();
      co_return co_await process_device_list_response_guarded(parts(), response, guard, authoritative, clear);
    }());
  }
  std::optional<DeviceListRecord> stored(const char* user) { return *run(store->get_devices(user)); }
  void put(DeviceListRecord r) { run(store->update_device_list(std::move(r))); }
};

UserDeviceList user(Jid jid, std::vector<UsyncDevice> devices,
                    std::optional<std::vector<std::uint8_t>> key_index = std::nullopt) {
  return UserDeviceList{std::move(jid), std::move(devices), std::string("ph"), std::move(key_index)};
}

TEST(DeviceListResponse, EmptyAnswerChangesNothing) {
  Apply t;
  auto r = t.apply({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(t.topology->current(), 0u);
  EXPECT_EQ(t.backend->calls("update_device_lists"), 0u);
}

TEST(DeviceListResponse, SameRawIdCarriesKeyIndexesOver) {
  Apply t;
  auto old = record("200", {0, 1});
  old.devices[1].key_index = 4;
  old.raw_id = 7;
  t.put(old);
  auto r = t.apply({user(Jid::pn("200"), {{0, std::nullopt, false}, {1, std::nullopt, false}, {2, 9, true}},
                         key_index_bytes(7, 8, {4}))});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Jid>{Jid::pn("200"), Jid::pn("200").with_device(1), Jid("200", Server::Hosted).with_device(2)}));
  auto now = t.stored("200");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->devices[1].key_index, 4u);
  EXPECT_EQ(now->raw_id, 7u);
  EXPECT_EQ(now->phash, "ph");
  EXPECT_TRUE(t.cleared.empty());
}

TEST(DeviceListResponse, ChangedRawIdResetsAndReplaces) {
  Apply t;
  auto old = record("200", {0, 1, 3});
  old.devices[1].key_index = 4;
  old.raw_id = 7;
  t.put(old);
  oriel::testing::LogCapture log("oriel::usync");
  auto r = t.apply({user(Jid::pn("200"), {{0, std::nullopt, false}, {1, std::nullopt, false}, {5, 2, false}},
                         key_index_bytes(8, 0, {2}))});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Jid>{Jid::pn("200"), Jid::pn("200").with_device(5)}));  // 1 lost its stale key index
  EXPECT_TRUE(log.has("info raw_id mismatch for user " + oriel_core::text::phone_token("200") +
                      " in usync: stored=7, received=8. Scheduling record reset."));
  ASSERT_EQ(t.cleared.size(), 1u);
  EXPECT_EQ(t.cleared[0].first, "200");
  EXPECT_EQ(t.cleared[0].second, old);
  EXPECT_EQ(t.stored("200")->raw_id, 8u);
}

TEST(DeviceListResponse, RawIdWithoutAList) {
  struct Case {
    const char* name;
    std::initializer_list<std::uint32_t> stored_devices;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::uint32_t> raw_id;
  };
  const Case cases[] = {
      {"inherited", {0, 1}, std::nullopt, 7},
      {"not from an empty list", {}, std::nullopt, std::nullopt},
      {"undecodable bytes count as none", {0}, std::vector<std::uint8_t>{0xff, 0x01}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apply t;
    auto old = record("200", c.stored_devices);
    old.raw_id = 7;
    t.put(old);
    // Without a list nothing is filtered: a companion without a key index stays.
    auto r = t.apply({user(Jid::pn("200"), {{0, std::nullopt, false}, {6, std::nullopt, false}}, c.bytes)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(t.stored("200")->raw_id, c.raw_id);
  }
}

TEST(DeviceListResponse, KeyIndexFilter) {
  Apply t;
  auto r = t.apply({user(Jid::lid("800"),
                         {{0, std::nullopt, false}, {1, std::nullopt, false}, {2, 3, false}, {3, 9, false}, {4, 5, false}},
                         key_index_bytes(1, 6, {3}))});
  ASSERT_TRUE(r);
  // 0 always stays; 1 has no index; 2 is listed; 9 is above the current index; 5 is neither.
  EXPECT_EQ(*r, (std::vector<Jid>{Jid::lid("800"), Jid::lid("800").with_device(2), Jid::lid("800").with_device(3)}));
}

TEST(DeviceListResponse, UsersLeftWithoutDevices) {
  Apply t;
  auto old = record("201", {0, 1});
  old.raw_id = 7;
  t.put(old);
  t.put(record("202", {0, 1}));
  const auto answer = std::vector<UserDeviceList>{
      user(Jid::pn("200"), {{0, std::nullopt, false}}),
      user(Jid::pn("201"), {{1, std::nullopt, false}}, key_index_bytes(8, 0, {})),
      user(Jid::pn("202"), {{1, std::nullopt, false}}, key_index_bytes(1, 0, {})),
  };
  auto failed = t.apply(answer, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "device-list refresh left no valid devices for " +
                                          oriel_binary::ObservedJid{answer[1].user}.to_string());
  EXPECT_FALSE(t.stored("200"));  // nothing of the call was written
  EXPECT_TRUE(t.cleared.empty());

  auto r = t.apply(answer, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<Jid>{Jid::pn("200")});
  ASSERT_EQ(t.cleared.size(), 1u);  // 201's raw id changed: reset and forgotten
  EXPECT_FALSE(t.stored("201"));
  EXPECT_TRUE(t.stored("202"));  // no raw-id change: left as it was
  EXPECT_EQ(t.stored("202")->devices.size(), 2u);
}

// Each user's stored record comes from the registry cache when it holds one, else from the
// store, whatever the mix: device 1 keeps the key index of the record read (4 in the cache,
// 5 in the store), and without one the signed list drops it. With a cache of two entries,
// filling it from the store evicts records looked up before the fill, which must then be
// read from the store again.
TEST(DeviceListResponse, StoredRecordsFromCacheOrStoreInAnyMix) {
  enum Where { Cached, Stored, Nowhere };
  struct Case {
    const char* name;
    std::vector<Where> users;
    std::uint64_t cache_capacity;
    std::vector<std::optional<std::uint32_t>> key_index;  // device 1's, per user; none: dropped
  };
  const std::optional<std::uint32_t> c = 4, s = 5, gone;
  const Case cases[] = {
      {"all cached", {Cached, Cached, Cached}, 5000, {c, c, c}},
      {"all in the store", {Stored, Stored, Stored}, 5000, {s, s, s}},
      {"alternating, past the rereads", {Stored, Cached, Stored, Cached, Stored, Cached, Stored, Cached, Stored, Cached,
                                         Nowhere, Cached}, 5000, {s, c, s, c, s, c, s, c, s, c, gone, c}},
      {"nowhere first", {Nowhere, Cached, Cached}, 5000, {gone, c, c}},
      {"a fill evicts what was looked up", {Stored, Cached, Cached}, 2, {s, s, s}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Apply t;
    oriel::cache_config::CacheConfig config;
    config.device_registry_cache.capacity = cs.cache_capacity;
    t.registry = DeviceRegistryCache::from_config(config, t.topology);
    auto guard = t.run(t.topology->lock_registry());
    std::vector<UserDeviceList> answer;
    std::vector<Jid> want;
    for (std::size_t i = 0; i < cs.users.size(); ++i) {
      const std::string u = std::to_string(300 + i);
      if (cs.users[i] != Nowhere) {
        auto r = record(u, {0, 1});
        r.raw_id = 7;
        r.devices[1].key_index = 5;
        t.put(r);  // the store always holds the older record
      }
      if (cs.users[i] == Cached) {
        auto r = record(u, {0, 1});
        r.raw_id = 7;
        r.devices[1].key_index = 4;
        t.run(t.registry->insert(guard, {u}, u, std::make_shared<const DeviceListRecord>(r)));
      }
      answer.push_back(user(Jid::lid(u), {{0, std::nullopt, false}, {1, std::nullopt, false}},
                            key_index_bytes(7, 8, {4, 5})));
      want.push_back(Jid::lid(u));
      if (cs.key_index[i]) want.push_back(Jid::lid(u).with_device(1));
    }
    guard.unlock();
    auto r = t.apply(std::move(answer));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
    for (std::size_t i = 0; i < cs.users.size(); ++i) {
      const std::string u = std::to_string(300 + i);
      auto now = t.stored(u.c_str());
      ASSERT_TRUE(now) << u;
      ASSERT_EQ(now->devices.size(), cs.key_index[i] ? 2u : 1u) << u;
      if (cs.key_index[i]) {
        EXPECT_EQ(now->devices[1].key_index, cs.key_index[i]) << u;
      }
    }
    EXPECT_TRUE(t.cleared.empty());
  }
}

TEST(DeviceListResponse, NumberNamedUserWithAKnownLidAndAFailingBatch) {
  Apply t;
  t.add("800", "200", 1);
  t.put(record("200", {0}));
  auto r = t.apply({user(Jid::pn("200"), {{0, std::nullopt, false}, {1, std::nullopt, false}})});
  ASSERT_TRUE(r);
  EXPECT_EQ(t.stored("800")->devices.size(), 2u);
  EXPECT_FALSE(t.stored("200"));
  EXPECT_TRUE(t.run(t.registry->get("800")));
  EXPECT_FALSE(t.run(t.registry->get("200")));

  oriel::testing::LogCapture log("oriel::usync");
  t.backend->fail_nth("update_device_lists", 1, store_failure("full"));
  r = t.apply({user(Jid::lid("800"), {{0, std::nullopt, false}})});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(log.has("warning Failed to update device registry batch: Failed to update device lists in backend"));
  EXPECT_EQ(t.stored("800")->devices.size(), 2u);  // the store kept the old list ...
  EXPECT_EQ((*t.run(t.registry->get("800")))->devices.size(), 1u);  // ... the cache runs ahead
}

}  // namespace
}  // namespace device_list_response_test
