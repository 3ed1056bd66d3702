// The memos of a group send over their caches: device sets kept per metadata object and
// topology generation, and distribution targets kept only when empty or own-only.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "groups/device_memos.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace groups_device_memos_test {
namespace {

using namespace oriel::groups;
using oriel::cache_store::AddressingMode;
using oriel_binary::Server;
using oriel_core::Error;
using oriel_core::runtime::ManualClockRuntime;
using Rows = std::vector<std::pair<std::string, bool>>;

struct Devices {
  std::vector<Jid> list;
};
using DevicesPtr = std::shared_ptr<const Devices>;
using Resolved = std::expected<DevicesPtr, Error>;

Jid dev(std::string_view user, Server s, std::uint16_t device) { return Jid(user, s).with_device(device); }
std::span<const Jid> jids(const Devices& d) { return d.list; }

struct MemoFixture {
  ManualClockRuntime rt;
  GroupDevicesMemoCache<Devices> cache = make_group_devices_memo_cache<Devices>();
  const Jid group = Jid::group("1-2");
  std::shared_ptr<const GroupInfo> info = std::make_shared<const GroupInfo>(
      GroupInfo::with_lid_to_pn_map({Jid::lid("L1")}, AddressingMode::Lid, {{"L1", Jid::pn("491")}}));
  int resolves = 0;
  bool fail = false;
  std::vector<std::string> changed;  // users with a device-list change since any generation

  Resolved run(std::shared_ptr<const GroupInfo> with, std::uint64_t generation) {
    auto resolve = [this]() -> boost::asio::awaitable<Resolved> {
      ++resolves;
      if (fail) co_return std::unexpected(Error("usync failed"));
      co_return std::make_shared<const Devices>(Devices{{dev("L1", Server::Lid, 0), dev("L1", Server::Lid, 2)}});
    };
    UnchangedFor unchanged = [this](std::uint64_t, const UserKeySet& keys) {
      for (const auto& u : changed) {
        if (keys.contains(u)) return false;
      }
      return true;
    };
    return rt.block_on(resolve_group_devices_memoized<Devices, Error>(cache, group, std::move(with), Jid::lid("me"),
                                                                      generation, unchanged, resolve, jids));
  }
};

TEST(GroupsDeviceMemos, DeviceSetReusedWhileNothingItDependsOnChanged) {
  MemoFixture f;
  auto first = f.run(f.info, 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(f.run(f.info, 5).value(), *first);
  EXPECT_EQ(f.resolves, 1);

  // A change of an unrelated user: same set, memo refreshed to the new generation.
  f.changed = {"stranger"};
  EXPECT_EQ(f.run(f.info, 8).value(), *first);
  f.changed = {"L1"};  // no longer asked: the refreshed memo is at generation 8
  EXPECT_EQ(f.run(f.info, 8).value(), *first);
  EXPECT_EQ(f.resolves, 1);

  // A change recorded under the participant's phone user resolves again.
  f.changed = {"491"};
  auto second = f.run(f.info, 9);
  EXPECT_NE(second.value(), *first);
  EXPECT_EQ(f.resolves, 2);

  // Equal metadata in another object is not used.
  auto copy = std::make_shared<const GroupInfo>(*f.info);
  auto third = f.run(copy, 9);
  EXPECT_NE(third.value(), *second);
  EXPECT_EQ(f.resolves, 3);
}

TEST(GroupsDeviceMemos, FailedResolutionKeepsTheOlderMemo) {
  MemoFixture f;
  auto first = f.run(f.info, 1);
  f.fail = true;
  auto other = std::make_shared<const GroupInfo>(*f.info);
  auto failed = f.run(other, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "usync failed");
  EXPECT_EQ(f.run(f.info, 1).value(), *first);
  EXPECT_EQ(f.resolves, 2);
}

struct TargetsFixture {
  ManualClockRuntime rt;
  SkdmTargetsMemoCache<Devices> memo = make_skdm_targets_memo_cache<Devices>();
  const Jid group = Jid::group("1-2");
  const Jid sender = dev("me", Server::Lid, 1);
  const std::optional<Jid> own_pn = Jid::pn("491");
  const std::optional<Jid> own_lid = Jid::lid("me");

  std::optional<SkdmTargets<Devices>> run(bool switch_on, oriel::sender_key_device_cache::DeviceMapPtr map,
                                          Resolved devices) {
    std::optional<SkdmTargetsMemoCache<Devices>> m;
    if (switch_on) m = memo;
    return rt.block_on(resolve_skdm_targets_memoized<Devices, Error>(m, group, "1-2@g.dz", std::move(map),
                                                                     std::move(devices), sender, own_pn, own_lid, jids));
  }
  std::size_t filtered(const oriel::testing::LogCapture& log) const {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find("need SKDM") != std::string::npos;
    return n;
  }
};

TEST(GroupsDeviceMemos, TargetsMemoisedOnlyWhenEmptyOrOwnOnly) {
  TargetsFixture f;
  oriel::testing::LogCapture log("oriel::send");
  auto map = oriel::sender_key_device_cache::SenderKeyDeviceMap::from_db_rows(Rows{{"u@lid", true}});
  // Everyone holds the key but an own companion: memoised, the second call filters nothing.
  auto own_only = std::make_shared<const Devices>(Devices{{dev("u", Server::Lid, 0), dev("me", Server::Lid, 3), f.sender}});
  auto r = f.run(true, map, own_only);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->targets, (std::vector<Jid>{dev("me", Server::Lid, 3)}));
  EXPECT_EQ(f.run(true, map, own_only)->targets, r->targets);
  EXPECT_EQ(f.filtered(log), 1u);

  // A cold marking moves the map's generation: computed again.
  const std::vector<Jid> u{dev("u", Server::Lid, 0)};
  map->mark_cold(u);
  EXPECT_EQ(f.run(true, map, own_only)->targets, (std::vector<Jid>{dev("u", Server::Lid, 0), dev("me", Server::Lid, 3)}));
  EXPECT_EQ(f.filtered(log), 2u);
  // That result names another user: not memoised, filtered every time.
  f.run(true, map, own_only);
  EXPECT_EQ(f.filtered(log), 3u);

  // Another device-set object misses; switch off never memoises.
  auto empty = std::make_shared<const Devices>(Devices{{f.sender}});
  EXPECT_TRUE(f.run(true, map, empty)->targets.empty());
  EXPECT_TRUE(f.run(true, map, empty)->targets.empty());
  EXPECT_EQ(f.filtered(log), 4u);
  EXPECT_TRUE(f.run(false, map, empty)->targets.empty());
  EXPECT_TRUE(f.run(false, map, empty)->targets.empty());
  EXPECT_EQ(f.filtered(log), 6u);
}

TEST(GroupsDeviceMemos, UnresolvedDevicesGiveNoTargets) {
  TargetsFixture f;
  oriel::testing::LogCapture log("oriel::send");
  auto map = oriel::sender_key_device_cache::SenderKeyDeviceMap::from_db_rows({});
  EXPECT_FALSE(f.run(true, map, std::unexpected(Error("outer", Error("inner")))));
  EXPECT_TRUE(log.has("warning Failed to resolve devices for SKDM check in 1-2@g.dz: outer: inner"));
}

}  // namespace
}  // namespace groups_device_memos_test
