#include <gtest/gtest.h>

#include "stanza/devices_patch.hpp"
#include "stanza/devices_update.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"
#include "usync_fixtures.hpp"

namespace device_notification_patch_test {

using namespace oriel::stanza::devices;
using oriel::store::DeviceInfo;
using oriel::store::DeviceListRecord;
using oriel_binary::Jid;

namespace {

const Jid kUser = Jid::pn("15550001");

// The signed key-index list a phone issues (the signature is not checked here).
std::vector<std::uint8_t> signed_list(std::uint32_t raw_id, std::uint32_t current, std::vector<std::uint32_t> valid) {
  oriel_proto::ADVKeyIndexList list;
  list.raw_id = raw_id;
  list.timestamp = 1700000000;
  list.current_index = current;
  list.valid_indexes = std::move(valid);
  oriel_proto::ADVSignedKeyIndexList s;
  s.details = oriel_proto::encode(list);
  s.field_2 = std::vector<std::uint8_t>(64, 1);
  return oriel_proto::encode(s);
}

DeviceListRecord record(std::vector<DeviceInfo> devices, std::optional<std::uint32_t> raw_id) {
  return DeviceListRecord{"15550001", std::move(devices), 1600, "2:h", raw_id};
}

DeviceElement element(std::uint16_t device, std::optional<std::uint32_t> key_index, const Jid& user = kUser) {
  return DeviceElement{key_index, user.with_device(device), std::nullopt};
}

}  // namespace

TEST(DeviceNotificationPatch, AddUnderTheSignedList) {
  const auto list_7 = KeyIndexInfo{1, signed_list(7, 4, {2})};
  const std::vector<DeviceInfo> stored{{0, std::nullopt, false}, {2, 2, false}, {3, 3, false}};
  struct Case {
    const char* name;
    DeviceListRecord before;
    std::optional<KeyIndexInfo> key_index;
    DeviceElement added;
    DeviceAddPlan::Check check;
    bool resets;
    bool inserted;
    std::vector<DeviceInfo> after;
    std::optional<std::uint32_t> raw_id;
  };
  const std::vector<Case> cases{
      {"same raw id keeps the valid companions", record(stored, 7), list_7, element(5, 5), DeviceAddPlan::Check::Decoded,
       false, true, {{0, std::nullopt, false}, {2, 2, false}, {5, 5, false}}, 7},
      {"first raw id is taken", record(stored, std::nullopt), list_7, element(5, 5), DeviceAddPlan::Check::Decoded, false,
       true, {{0, std::nullopt, false}, {2, 2, false}, {5, 5, false}}, 7},
      {"another raw id resets every companion", record(stored, 6), list_7, element(5, 5), DeviceAddPlan::Check::Decoded,
       true, true, {{0, std::nullopt, false}, {5, 5, false}}, 7},
      {"an index the list rules out is not added", record(stored, 7), list_7, element(4, 4),
       DeviceAddPlan::Check::Decoded, false, false, {{0, std::nullopt, false}, {2, 2, false}}, 7},
      {"a device without index is not added", record(stored, 7), list_7, element(5, std::nullopt),
       DeviceAddPlan::Check::Decoded, false, false, {{0, std::nullopt, false}, {2, 2, false}}, 7},
      {"undecodable bytes add unchecked", record(stored, 7), KeyIndexInfo{1, std::vector<std::uint8_t>{0xff, 0x01}},
       element(9, 1), DeviceAddPlan::Check::Undecodable, false, true,
       {{0, std::nullopt, false}, {2, 2, false}, {3, 3, false}, {9, 1, false}}, 7},
      {"no list adds unchecked", record({{0, std::nullopt, false}}, std::nullopt), KeyIndexInfo{1, std::nullopt},
       element(99, 8), DeviceAddPlan::Check::NoList, false, true, {{0, std::nullopt, false}, {99, 8, true}},
       std::nullopt},
      {"a listed device only takes the hosted flag", record({{0, std::nullopt, false}, {3, 3, false}}, std::nullopt),
       std::nullopt, element(3, 9, Jid("15550001", oriel_binary::Server::Hosted)), DeviceAddPlan::Check::NoList, false,
       true, {{0, std::nullopt, false}, {3, 3, true}}, std::nullopt},
      {"device 0 comes back", record({{3, 3, false}}, std::nullopt), std::nullopt, element(4, 4),
       DeviceAddPlan::Check::NoList, false, true, {{3, 3, false}, {4, 4, false}, {0, std::nullopt, false}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceListRecord r = c.before;
    auto plan = plan_device_add(r, c.key_index);
    EXPECT_EQ(plan.check, c.check);
    EXPECT_EQ(plan.resets_companions, c.resets);
    EXPECT_EQ(apply_device_add(r, c.added, plan), c.inserted);
    EXPECT_EQ(r.devices, c.after);
    EXPECT_EQ(r.raw_id, c.raw_id);
    EXPECT_EQ(r.timestamp, 1600);
    EXPECT_EQ(r.phash, "2:h");
  }
}

TEST(DeviceNotificationPatch, RemoveAndHostedRule) {
  auto r = record({{0, std::nullopt, false}, {3, 3, false}, {3, 4, false}, {5, 5, false}}, 1);
  EXPECT_TRUE(remove_device(r, 3));
  EXPECT_EQ(r.devices, (std::vector<DeviceInfo>{{0, std::nullopt, false}, {5, 5, false}}));
  EXPECT_FALSE(remove_device(r, 8));
  EXPECT_EQ(r.devices.size(), 2u);

  EXPECT_TRUE(is_hosted_device(Jid::pn("1").with_device(99)));
  EXPECT_TRUE(is_hosted_device(Jid("1", oriel_binary::Server::HostedLid)));
  EXPECT_FALSE(is_hosted_device(Jid::lid("1").with_device(98)));
}

TEST(DeviceNotificationPatch, UpdateEventCopiesTheNotification) {
  using namespace usync_fixtures;
  auto tree = decoded(el("notification", {{"type", s("devices")}, {"from", j(kUser)}, {"lid", j(Jid::lid("9"))}},
                         {el("add", {}, {bytes_el("key-index-list", {{"ts", s("12")}}, {1}),
                                         el("device", {{"jid", j(kUser.with_device(4))}, {"key-index", s("6")}})})}));
  auto n = DeviceNotification::try_parse(tree.root());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(DeviceListUpdate::from_notification(*n),
            (DeviceListUpdate{kUser, Jid::lid("9"), DeviceListUpdateType::Add, {{4, 6}},
                              KeyIndexInfo{12, std::vector<std::uint8_t>{1}}, std::nullopt}));
}

}  // namespace device_notification_patch_test
