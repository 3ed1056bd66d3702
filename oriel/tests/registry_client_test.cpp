// The device registry on a client over a real session database: removed devices' sessions
// and sender-key rows under every address form, the identity-change task, the send
// context's LID answers, the hooked device lookup, and the cache's hour.

#include "device_registry/device_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "send/send_service.hpp"
#include <gtest/gtest.h>

#include <algorithm>

#include "lid_client_test_support.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/text/redaction.hpp"

namespace lid_client_test::registry_client_test {
namespace {

using oriel::signal_store::testing::sample_record;
using oriel::signal_store::testing::store_failure;
using oriel::testing::LogCapture;
using oriel_binary::Server;

class RegistryClient : public LidClientTest {
 protected:
  const std::string P = "15550003333";
  const std::string L = "88001";

  void SetUp() override {
    LidClientTest::SetUp();
    ASSERT_TRUE(
        run(client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(L, P, LearningSource::Usync)));
  }
  // The four address forms of (pn, lid) for device `d`.
  static std::vector<Jid> forms(const std::string& pn, const std::string& lid, std::uint16_t d) {
    return {Jid(pn, Server::Pn).with_device(d), Jid(lid, Server::Lid).with_device(d),
            Jid(pn, Server::Hosted).with_device(d), Jid(lid, Server::HostedLid).with_device(d)};
  }
  void put_sessions(const std::vector<Jid>& jids) {
    for (const auto& j : jids) run(cache().put_session(address(j), sample_record()));
    ASSERT_TRUE(run(client->service<oriel::signal_store::SignalStoreService>().flush_signal_cache()));
  }
};

TEST_F(RegistryClient, ClearingARecordDeletesCompanionSessionsUnderEveryForm) {
  std::vector<Jid> all;
  for (std::uint16_t d : {0, 3, 7}) {
    auto f = forms(P, L, d);
    all.insert(all.end(), f.begin(), f.end());
  }
  put_sessions(all);
  LogCapture log("oriel::client::device_registry");
  run(client->service<oriel::device_registry::DeviceService>().clear_device_record(P, record(P, {0, 3, 7, 70000})));
  EXPECT_TRUE(log.has("info Clearing device record for user " + oriel_core::text::phone_token(P) +
                      ": removing 2 non-primary device(s) due to raw_id change"));
  for (const auto& j : all) EXPECT_EQ(stored_session(j), j.device == 0) << j.to_string();

  // A user the mapping does not know: the given text on all four servers.
  const auto unknown = forms("15550007777", "15550007777", 5);
  put_sessions(unknown);
  run(client->service<oriel::device_registry::DeviceService>().delete_sessions_for_devices("15550007777", {5}));
  for (const auto& j : unknown) EXPECT_FALSE(stored_session(j)) << j.to_string();
}

TEST_F(RegistryClient, SenderKeyRowsGoUnderEveryFormThenTheCachedGroups) {
  std::vector<std::pair<std::string, bool>> rows;
  for (const auto& j : forms(P, L, 12)) rows.emplace_back(j.to_string(), true);
  rows.emplace_back(Jid::pn(P).with_device(11).to_string(), true);
  ASSERT_TRUE(run(party.sqlite->set_sender_key_status("g1", rows)));

  // A failing store call is returned and leaves the cached groups alone.
  store().fail_nth("delete_sender_key_device_rows", 1, store_failure());
  EXPECT_FALSE(run(client->service<oriel::device_registry::DeviceService>().delete_sender_key_rows_for_device(P, 12)));
  EXPECT_TRUE(fakes().sender_key_invalidations.empty());

  ASSERT_TRUE(run(client->service<oriel::device_registry::DeviceService>().delete_sender_key_rows_for_device(P, 12)));
  auto left = run(party.sqlite->get_sender_key_devices("g1"));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<std::pair<std::string, bool>>{{Jid::pn(P).with_device(11).to_string(), true}}));
  EXPECT_EQ(fakes().sender_key_invalidations,
            (std::vector<std::pair<std::string, std::uint16_t>>{{L, 12}, {P, 12}}));

  fakes().sender_key_invalidations.clear();
  ASSERT_TRUE(run(
      client->service<oriel::device_registry::DeviceService>().delete_sender_key_rows_for_device("15550007777", 0)));
  EXPECT_EQ(fakes().sender_key_invalidations,
            (std::vector<std::pair<std::string, std::uint16_t>>{{"15550007777", 0}}));
}

TEST_F(RegistryClient, IdentityChangeClearsAContactsPrimaryDeviceOnly) {
  struct Case {
    Jid changed;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {Jid::lid(L).with_device(3), false},  // a companion's key says nothing of the list
      {Jid::pn(kOwnPhone), false},          // the account's own user
      {Jid::lid(L), true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(client->service<oriel::device_registry::DeviceService>().update_device_list(record(L, {0, 3}))));
    put_sessions({Jid::lid(L).with_device(3)});
    LogCapture log("oriel::client::device_registry");
    // The send context forwards to the client.
    on_runtime([&] { client->send_context()->on_local_identity_change(c.changed); });
    EXPECT_EQ(stored_devices(L).has_value(), !c.cleared) << c.changed.to_string();
    EXPECT_EQ(stored_session(Jid::lid(L).with_device(3)), !c.cleared) << c.changed.to_string();
    EXPECT_EQ(log.has("info Local identity change detected for " + L + ": clearing device record"), c.cleared);
  }

  // A contact without a record still has its cache entries dropped.
  const auto before = client->service<oriel::device_registry::DeviceService>().topology()->current();
  on_runtime([&] { client->react_to_local_identity_change(Jid::pn("15550007777")); });
  EXPECT_GT(client->service<oriel::device_registry::DeviceService>().topology()->current(), before);
}

TEST_F(RegistryClient, SendContextAndAddressesFollowTheCache) {
  auto ctx = client->send_context();
  EXPECT_EQ(run(ctx->get_lid_for_phone(P)), L);
  EXPECT_EQ(run(ctx->get_lid_for_phone("15550007777")), std::nullopt);
  EXPECT_EQ(run(client->service<oriel::send::SendService>().build_session_lock_keys({Jid::pn(P).with_device(3)})),
            std::vector<Jid>{Jid::lid(L).with_device(3)});
  EXPECT_EQ(run(client->make_chat_message_id(Jid::pn(P), "m1")).chat, Jid::lid(L));
  EXPECT_EQ(
      run(client->service<oriel::lid_pn_cache::LidMappingService>().swap_pn_lid_namespace(Jid::lid(L).with_device(2))),
      Jid::pn(P).with_device(2));
  auto entry = run(client->service<oriel::lid_pn_cache::LidMappingService>().get_entry_by_user(Jid::pn(P)));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->lid_view(), L);
}

TEST_F(RegistryClient, DeviceSetsAskTheHookedLookup) {
  // With no device lookup possible (the client is not connected) the recipient stands as
  // itself.
  LogCapture log("oriel::client::device_registry");
  const Jid other = Jid::pn("15550007777");
  auto dm =
      run(client->service<oriel::device_registry::DeviceService>().resolve_dm_devices_uncached(other, other, false));
  ASSERT_TRUE(dm) << dm.error().message();
  EXPECT_EQ(dm->devices, std::vector<Jid>{other});
  EXPECT_FALSE(dm->memoizable);
  EXPECT_TRUE(log.has("warning own device-list warmup failed: client is not connected"));

  std::vector<std::vector<Jid>> asked;
  fakes().owned_lookups = &asked;
  auto group = std::make_shared<oriel::cache_store::GroupInfo>();
  group->participants = {Jid::pn(P).with_device(2)};
  auto devices =
      run(client->service<oriel::device_registry::DeviceService>().resolve_group_devices_uncached(group, false));
  ASSERT_TRUE(devices);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<Jid>{Jid::pn(P), Jid::pn(kOwnPhone)}));
}

TEST_F(RegistryClient, CachedListsLastAnHour) {
  ASSERT_TRUE(
      run(client->service<oriel::device_registry::DeviceService>().update_device_list(record("15550007777", {0, 4}))));
  ASSERT_TRUE(run(party.sqlite->delete_devices("15550007777")));
  EXPECT_EQ(
      run(client->service<oriel::device_registry::DeviceService>().get_devices_from_registry(Jid::pn("15550007777")))
          ->size(),
      2u);
  rt_.advance(oriel_core::Duration::from_secs(3600));
  EXPECT_EQ(
      run(client->service<oriel::device_registry::DeviceService>().get_devices_from_registry(Jid::pn("15550007777"))),
      std::nullopt);
}

}  // namespace
}  // namespace lid_client_test::registry_client_test
