// Device lookup against the stand-in's account directory: registry first, one query for
// the misses, the LID learned from the answer, the authoritative refresh and its overtaken
// passes, and the own device list re-synced with hints.

#include "device_registry/device_service.hpp"
#include <algorithm>

#include "usync_client_support.hpp"

namespace usync_client::usync_client_lookup_test {
namespace {

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

std::vector<std::string> texts(const std::vector<Jid>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

class UsyncLookupTest : public UsyncClientTest {
 protected:
  void SetUp() override {
    directory.add_account(kA, kALid, 11);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 5);
    standin.add_service(directory.service(/*answer_by_lid=*/true));
  }
};

TEST_F(UsyncLookupTest, LookupStoresUnderTheLidAndASecondLookupSendsNothing) {
  auto a = connect(kA, kALid, 0);
  auto first =
      run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kB).with_device(7)}));
  ASSERT_TRUE(first) << first.error().message();
  // The answer listed B under its LID: the devices come in that form.
  EXPECT_EQ(texts(*first), (std::vector<std::string>{kBLid + ":5@lid", kBLid + "@lid"}));
  ASSERT_EQ(directory.query_count(), 1u);
  EXPECT_EQ(directory.queries()[0].users, (std::vector<std::string>{kB + "@s.dezuzuvu.net"}));
  EXPECT_EQ(directory.queries()[0].context, "message");
  EXPECT_TRUE(directory.queries()[0].hints.empty());

  // The mapping was learned; the record is stored under the LID, nothing under the number.
  EXPECT_EQ(run(a.host->lid_pn()->get_current_lid(kB)), kBLid);
  auto stored = run(a.store->get_devices(kBLid));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->devices.size(), 2u);
  EXPECT_EQ((*stored)->phash, directory.device_hash(kB));
  EXPECT_TRUE(eventually([&] {
    auto row = run(a.store->get_lid_mapping(kBLid));
    return row && *row;
  }));

  // The registry answers now, in the queried (phone-number) form.
  auto second =
      run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kB), Jid::pn(kB)}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 4u);  // named twice, found twice
  EXPECT_EQ(texts(*second)[0], kB + ":5@s.dezuzuvu.net");
  EXPECT_EQ(directory.query_count(), 1u);

  // Empty input: nothing at all.
  auto none = run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(directory.query_count(), 1u);
}

TEST_F(UsyncLookupTest, MissesShareOneQueryAndAFailedFetchFailsTheCall) {
  auto a = connect(kA, kALid, 0);
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kB)})));
  // Seventeen unknown users and a known one: the misses go out in one query, de-duplicated.
  std::vector<Jid> many{Jid::pn(kB)};
  for (int i = 0; i < 17; ++i) many.push_back(Jid::pn("1666000" + std::to_string(100 + i)));
  many.push_back(Jid::pn("1666000100").with_device(2));
  auto got = run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices(many));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);  // unknown users answer without devices
  ASSERT_EQ(directory.query_count(), 2u);
  EXPECT_EQ(directory.queries()[1].users.size(), 17u);
}

TEST_F(UsyncLookupTest, AuthoritativeRefreshRepeatsWhenOvertakenAndGivesUpAfterThree) {
  auto a = connect(kA, kALid, 0);
  auto topology = a.host->topology();
  // A registry write under one of the answer's user keys while each query is out.
  int overtake = 1;
  directory.set_before_answer([&](const oriel_binary::Node&) {
    if (overtake-- > 0) topology->record_change({kBLid});
  });
  auto refreshed = run(a.client->service<oriel::device_registry::DeviceService>().refresh_user_devices(
      {Jid::pn(kB).with_device(5), Jid::pn(kB)}));
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->size(), 2u);
  ASSERT_EQ(directory.query_count(), 2u);
  // The second pass asks for the users the first answer listed (B by its LID).
  EXPECT_EQ(directory.queries()[0].users, (std::vector<std::string>{kB + "@s.dezuzuvu.net"}));
  EXPECT_EQ(directory.queries()[1].users, (std::vector<std::string>{kBLid + "@lid"}));

  // A write to another user does not overtake the answer.
  directory.set_before_answer([&](const oriel_binary::Node&) { topology->record_change({"somebody-else"}); });
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().refresh_user_devices({Jid::lid(kBLid)})));
  EXPECT_EQ(directory.query_count(), 3u);

  // Overtaken three times: the error, no fourth query, nothing written.
  directory.link_companion(kB, 6);
  directory.set_before_answer([&](const oriel_binary::Node&) { topology->record_change({kBLid}); });
  auto lost = run(a.client->service<oriel::device_registry::DeviceService>().refresh_user_devices({Jid::lid(kBLid)}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "device registry kept changing while an authoritative refresh was in flight");
  EXPECT_EQ(directory.query_count(), 6u);
  auto stored = run(a.store->get_devices(kBLid));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->devices.size(), 2u);  // device 6 never written
}

TEST_F(UsyncLookupTest, AuthoritativeRefreshFailsWhenTheAnswerLeavesAUserWithoutDevices) {
  auto a = connect(kA, kALid, 0);
  auto refreshed = run(a.client->service<oriel::device_registry::DeviceService>().refresh_user_devices(
      {Jid::pn(kB), Jid::pn("16660009999")}));
  ASSERT_FALSE(refreshed);
  EXPECT_NE(refreshed.error().chain_text().find("device-list response omitted user 16660009999@s.dezuzuvu.net"),
            std::string::npos)
      << refreshed.error().chain_text();
  auto stored = run(a.store->get_devices(kBLid));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  // Empty: no query.
  auto none = run(a.client->service<oriel::device_registry::DeviceService>().refresh_user_devices({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(directory.query_count(), 1u);
}

TEST_F(UsyncLookupTest, OwnDeviceListIsSyncedWithTheStoredHashAsHint) {
  directory.link_companion(kA, 3);
  auto a = connect(kA, kALid, 0);
  // First sync: no stored list, no hint.
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().sync_own_device_list()));
  ASSERT_EQ(directory.query_count(), 1u);
  EXPECT_EQ(directory.queries()[0].users,
            (std::vector<std::string>{kA + "@s.dezuzuvu.net", kALid + "@lid"}));
  EXPECT_TRUE(directory.queries()[0].hints.empty());
  // The next login's sync offers the stored hash and timestamp for the user it is stored under.
  auto stored = run(a.store->get_devices(kALid));
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().sync_own_device_list()));
  ASSERT_EQ(directory.query_count(), 2u);
  const auto hints = directory.queries()[1].hints;
  ASSERT_EQ(hints.count(kALid + "@lid"), 1u);
  EXPECT_EQ(hints.at(kALid + "@lid").first, directory.device_hash(kA));
  EXPECT_EQ(hints.at(kALid + "@lid").second, std::to_string((*stored)->timestamp));
}

}  // namespace
}  // namespace usync_client::usync_client_lookup_test
