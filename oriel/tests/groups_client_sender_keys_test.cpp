// The client's record of who holds its sender key of a group: the target choice over the
// devices the stand-in's directory lists, the memos that let an unchanged group skip the
// work, recording holders and losers, and the clean-ups that other parts of the client
// (tracking reset, removed devices) run on the cache through their hooks.

#include "groups/group_service.hpp"
#include "device_registry/device_service.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "usync_client_support.hpp"

namespace groups_client_sender_keys_test {
namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel_binary::Jid;

const Jid kGroup = Jid::group("120363000000000009");
const std::string kGroupText = kGroup.to_string();

class GroupsClientSenderKeysTest : public usync_client::UsyncClientTest {
 protected:
  GroupsClientSenderKeysTest() {
    directory.add_account("111", "900111", 11);
    directory.link_companion("111", 3);  // the sending device
    directory.link_companion("111", 4);
    directory.add_account("222", "900222", 22);
    directory.link_companion("222", 5);
    directory.add_account("333", "900333", 33);
    standin.add_service(directory.service());
  }

  static oriel::groups::GroupInfoPtr info() {
    return std::make_shared<const oriel::cache_store::GroupInfo>(
        std::vector<Jid>{Jid::pn("111"), Jid::pn("222"), Jid::pn("333")}, oriel::cache_store::AddressingMode::Pn);
  }
  static Jid dev(std::string_view user, std::uint16_t d) { return Jid::pn(user).with_device(d); }
  // The device lookup's order is its own; compare as sets.
  static std::vector<std::string> texts(const std::vector<Jid>& jids) {
    std::vector<std::string> out;
    for (const auto& j : jids) out.push_back(j.to_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<oriel::groups::GroupService::SkdmTargets> targets(const usync_client::LinkedClient& c, oriel::groups::GroupInfoPtr gi) {
    return run(c.client->service<oriel::groups::GroupService>().resolve_skdm_targets_memoized(
        kGroup, kGroupText, std::move(gi), dev("111", 3)));
  }
  bool cached_map(const usync_client::LinkedClient& c, const std::string& group) {
    return run(c.client->service<oriel::groups::GroupService>().sender_key_device_cache().get(group)).has_value();
  }
};

TEST_F(GroupsClientSenderKeysTest, TargetsShrinkAsHoldersAreRecordedAndMemosServeAnUnchangedGroup) {
  auto a = connect("111", "900111", 0);
  auto gi = info();
  auto first = targets(a, gi);
  ASSERT_TRUE(first);
  // Every device but the sending one.
  EXPECT_EQ(texts(first->targets),
            texts({dev("111", 0), dev("111", 4), dev("222", 0), dev("222", 5), dev("333", 0)}));

  // The account's own devices are never recorded as holders.
  run(a.client->service<oriel::groups::GroupService>().update_sender_key_devices(kGroupText, first->targets));
  auto rows = *run(a.store->get_sender_key_devices(kGroupText));
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_FALSE(cached_map(a, kGroupText));

  // Only own devices lack the key now: memoised against the same device set and map.
  auto second = targets(a, gi);
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(second->targets), texts({dev("111", 0), dev("111", 4)}));
  const auto queries = directory.query_count();
  auto third = targets(a, gi);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->targets, second->targets);
  EXPECT_EQ(third->devices.get(), second->devices.get());
  EXPECT_EQ(directory.query_count(), queries);

  // A loser of the key is marked cold in place: same map, next generation, target again.
  auto map = run(a.client->service<oriel::groups::GroupService>().skdm_device_map(kGroupText));
  const auto generation = map->generation();
  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().set_sender_key_status_for_devices(
      kGroupText, {dev("222", 5)}, false, true)));
  EXPECT_EQ(map->generation(), generation + 1);
  EXPECT_EQ(run(a.client->service<oriel::groups::GroupService>().skdm_device_map(kGroupText)).get(), map.get());
  auto fourth = targets(a, gi);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(texts(fourth->targets), texts({dev("111", 0), dev("111", 4), dev("222", 5)}));

  // New metadata (another object, same content) resolves the devices again.
  auto fifth = targets(a, info());
  ASSERT_TRUE(fifth);
  EXPECT_NE(fifth->devices.get(), third->devices.get());
}

TEST_F(GroupsClientSenderKeysTest, OwnDevicesAreSkippedUnderEitherIdentity) {
  auto a = connect("111", "900111", 0);
  const std::vector<Jid> mixed{dev("111", 4), Jid::lid("900111").with_device(2), dev("222", 0), dev("222", 0)};
  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().set_sender_key_status_for_devices(kGroupText, mixed,
                                                                                                     true, true)));
  auto rows = *run(a.store->get_sender_key_devices(kGroupText));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, dev("222", 0).to_string());
  // Without the skip every device is written.
  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().set_sender_key_status_for_devices(
      kGroupText, {dev("111", 4)}, true, false)));
  EXPECT_EQ(run(a.store->get_sender_key_devices(kGroupText))->size(), 2u);
  // Nothing left to write touches neither store nor cache.
  run(a.client->service<oriel::groups::GroupService>().skdm_device_map(kGroupText));
  run(a.client->service<oriel::groups::GroupService>().update_sender_key_devices(kGroupText, {dev("111", 0)}));
  EXPECT_TRUE(cached_map(a, kGroupText));
}

// The tracking reset and a removed device's clean-up reach the cache through the hooks.
TEST_F(GroupsClientSenderKeysTest, ResetAndRemovedDevicesDropTheCachedMaps) {
  auto a = connect("111", "900111", 0);
  const std::string other = Jid::group("120363000000000010").to_string();
  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().set_sender_key_status_for_devices(
      kGroupText, {dev("222", 5)}, true, true)));
  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().set_sender_key_status_for_devices(
      other, {dev("333", 0)}, true, true)));
  run(a.client->service<oriel::groups::GroupService>().skdm_device_map(kGroupText));
  run(a.client->service<oriel::groups::GroupService>().skdm_device_map(other));

  ASSERT_TRUE(
      run(a.client->service<oriel::device_registry::DeviceService>().delete_sender_key_rows_for_device("222", 5)));
  EXPECT_FALSE(cached_map(a, kGroupText));
  EXPECT_TRUE(cached_map(a, other));

  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().reset_sender_key_device_tracking(other)));
  EXPECT_FALSE(cached_map(a, other));
  EXPECT_TRUE(run(a.store->get_sender_key_devices(other))->empty());
}

}  // namespace
}  // namespace groups_client_sender_keys_test
