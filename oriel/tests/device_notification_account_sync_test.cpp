#include <gtest/gtest.h>

#include "stanza/devices_account_sync.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "usync_fixtures.hpp"

namespace device_notification_account_sync_test {

using namespace oriel::stanza::devices;
using namespace usync_fixtures;
using oriel::store::DeviceInfo;
using oriel_binary::Jid;

namespace {

const Jid kOwn = Jid::pn("15550001");

struct Read {
  oriel_binary::OwnedNodeRef tree;
  std::optional<AccountSyncDevices> value;
};

Read read(const Node& notification) {
  Read r{decoded(notification), std::nullopt};
  const auto* devices = r.tree->get_optional_child("devices");
  r.value = AccountSyncDevices::read(r.tree.root(), *devices);
  return r;
}

}  // namespace

TEST(DeviceNotificationAccountSync, ListedDevicesBecomeTheRecord) {
  oriel::testing::LogCapture log("Client/AccountSync");
  auto r = read(el("notification", {{"type", s("account_sync")}, {"from", j(kOwn)}, {"t", s("1700")}},
                   {el("devices", {{"dhash", s("2:d")}},
                       {el("device", {{"jid", j(kOwn.with_device(3))}}),
                        el("device", {{"jid", j(kOwn.with_device(99))}, {"key-index", s("7")}}),
                        el("device", {{"key-index", s("8")}}),                       // no jid: skipped
                        el("device", {{"jid", s("x@nowhere")}}),                     // not a JID: skipped
                        el("other", {{"jid", j(kOwn.with_device(5))}}),              // not a device
                        el("device", {{"jid", j(kOwn.with_device(4))}, {"key-index", s("4294967297")}}),
                        el("device", {{"jid", j(kOwn.with_device(6))}, {"key-index", s("soon")}})})}));
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->devices, (std::vector<AccountSyncDevice>{{std::nullopt, kOwn.with_device(3)},
                                                             {7, kOwn.with_device(99)},
                                                             {std::nullopt, kOwn.with_device(4)},
                                                             {std::nullopt, kOwn.with_device(6)}}));
  // A key index beyond 32 bits is none, not its low bits (which would be 1).
  EXPECT_TRUE(log.has("warning account_sync device " + oriel_binary::ObservedJid{kOwn.with_device(4)}.to_string() +
                      " 'key-index' value 4294967297 exceeds u32::MAX; stored without key index"));
  EXPECT_EQ(r.value->to_record(99, 42),
            (oriel::store::DeviceListRecord{"15550001",
                                            {{3, std::nullopt, false}, {99, 7, true}, {4, std::nullopt, false}, {6, std::nullopt, false}},
                                            1700,
                                            "2:d",
                                            42}));
}

TEST(DeviceNotificationAccountSync, ADeviceListedTwiceCountsOnce) {
  auto r = read(el("notification", {{"from", j(kOwn)}},
                   {el("devices", {},
                       {el("device", {{"jid", j(kOwn.with_device(3))}, {"key-index", s("3")}}),
                        el("device", {{"jid", j(Jid("15550001", oriel_binary::Server::Hosted).with_device(3))}}),
                        el("device", {{"jid", j(kOwn.with_device(3))}, {"key-index", s("4")}}),
                        el("device", {{"jid", j(kOwn)}})})}));
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->devices, (std::vector<AccountSyncDevice>{{3, kOwn.with_device(3)}, {std::nullopt, kOwn}}));
  EXPECT_EQ(r.value->to_record(1, std::nullopt).devices, (std::vector<DeviceInfo>{{3, 3, false}, {0, std::nullopt, false}}));
}

TEST(DeviceNotificationAccountSync, MissingPartsAndTheSelfCheck) {
  auto bare = read(el("notification", {{"from", j(kOwn)}, {"t", s("later")}}, {el("devices")}));
  ASSERT_TRUE(bare.value);
  EXPECT_TRUE(bare.value->devices.empty());
  auto rec = bare.value->to_record(1234, std::nullopt);
  EXPECT_EQ(rec.timestamp, 1234);
  EXPECT_FALSE(rec.phash);
  EXPECT_FALSE(rec.raw_id);
  EXPECT_TRUE(rec.devices.empty());  // no device 0 is added

  EXPECT_FALSE(read(el("notification", {}, {el("devices")})).value);
  EXPECT_FALSE(read(el("notification", {{"from", s("x@nowhere")}}, {el("devices")})).value);

  const Jid own_lid = Jid::lid("900");
  struct Case {
    Jid from;
    std::optional<Jid> pn, lid;
    bool own;
  };
  const std::vector<Case> cases{{kOwn, kOwn, own_lid, true},
                                {own_lid, kOwn, own_lid, true},
                                {own_lid, kOwn, std::nullopt, false},
                                {Jid::pn("15550002"), kOwn, own_lid, false},
                                {Jid("15550001", oriel_binary::Server::Hosted), kOwn, std::nullopt, false},
                                {kOwn, std::nullopt, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.to_string());
    AccountSyncDevices d{c.from, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(d.is_from_own_account(c.pn, c.lid), c.own);
  }
}

}  // namespace device_notification_account_sync_test
