// A companion that lacks the key of the stand-in's patches asks the account's other devices
// for it during a batched sync: the request reaches only the own account's devices, the
// share of one of them stores the key within the wait, and the collection is applied.

#include <string>
#include <vector>

#include "app_state_party_support.hpp"
#include "device_registry/device_service.hpp"
#include "oriel_proto/codec/history.hpp"
#include "oriel_standin/message_relay.hpp"

namespace oriel::app_state::testing::app_state_key_share_sync_test {
namespace {

class AppStateKeyShareSyncTest : public AppStatePartyTest {
 protected:
  AppStateKeyShareSyncTest() {
    directory.link_companion(kA, 4);
    standin.add_service(relay.service());
  }
  // A device of the account, live and attached to the relay.
  std::shared_ptr<oriel::testing::StandInParty> join(std::uint16_t device) {
    auto p = connect(device, false, [](oriel::testing::StandInPartyOptions& o) {
      o.lid_bundle_one_time_keys = true;
      o.offline = oriel::testing::OfflineBacklog::EndedAndLive;
    });
    relay.attach(p->peer);
    return p;
  }
  oriel_standin::MessageRelay relay;
};

TEST_F(AppStateKeyShareSyncTest, TheMissingKeyIsAskedOfTheOwnDevicesAndTheirShareLetsTheSyncApply) {
  auto a = join(3);
  auto a2 = join(4);
  for (auto* p : {a.get(), a2.get()}) {
    ASSERT_TRUE(rt.block_on(
        p->client->service<oriel::device_registry::DeviceService>().get_user_devices({oriel_binary::Jid::pn(kA)})));
  }
  // A holds the account's key with its fingerprint; A2 has none.
  oriel_proto::AppStateSyncKeyFingerprint fp;
  fp.field_1 = 7;
  ASSERT_TRUE(rt.block_on(a->sqlite->set_sync_key(
      key_id, {Bytes(32, 0x42), oriel_proto::codec::app_state_sync_key_fingerprint_to_vec(fp), 5})));
  service->add_mutation(kA, "regular", Operation::SET, R"(["a"])");

  SyncScope scope{a2->client->context().current_generation(), std::nullopt};
  auto outcome = rt.block_on(app_state(*a2).sync_collections_batched({"regular"}, scope));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->synced, std::vector<std::string>{"regular"});
  expect_same_state(*a2, "regular");
  auto got = rt.block_on(a2->sqlite->get_sync_key(key_id));
  ASSERT_TRUE(got && got->has_value());
  // Everything A2 relayed went to its own account.
  for (const auto& r : relay.relayed()) {
    if (r.sender.user_view() == kA && r.sender.device == 4) {
      EXPECT_EQ(oriel_standin::attr_text(r.stanza, "to").substr(0, kA.size()), kA);
    }
  }
}

}  // namespace
}  // namespace oriel::app_state::testing::app_state_key_share_sync_test
