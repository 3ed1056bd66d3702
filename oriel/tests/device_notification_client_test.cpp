// Device notifications pushed by the stand-in and handled by a logged-in client: a linked
// companion reaches the record and the event bus, its removal takes sessions and sender-key
// rows with it, the account's own list follows account_sync, a re-keyed phone resets the
// contact, a low pre-key stock starts one upload, and unknown devices seen offline are
// fetched in one query at the end.

#include "device_registry/device_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include <atomic>

#include "tctoken/tctoken_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "handlers/notification/device.hpp"
#include "pending_device_sync/pending_device_sync.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "usync_client_support.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace usync_client::device_notification_client_test {
namespace {

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

// Collects the events of the kinds it is given.
class Recorder final : public oriel::events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const oriel::events::Event> e) override {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  }
  oriel::events::InterestMask interest() const override {
    return oriel::events::InterestMask::of(
        {oriel::events::EventKind::DeviceListUpdate, oriel::events::EventKind::IdentityChange});
  }
  std::size_t count(oriel::events::EventKind k) {
    std::lock_guard lk(m);
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e->kind() == k; });
  }
  std::mutex m;
  std::vector<std::shared_ptr<const oriel::events::Event>> events;
};

class DeviceNotificationClientTest : public UsyncClientTest {
 protected:
  void SetUp() override {
    directory.add_account(kA, kALid, 11);
    directory.add_account(kB, kBLid, 22);
    standin.add_service(directory.service(/*answer_by_lid=*/true));
  }
  // Records the devices it is asked for sessions with.
  struct RecordingSessions final : oriel::testing::ForwardingSessions {
    explicit RecordingSessions(DeviceNotificationClientTest& t) : t(t) {}
    asio::awaitable<Result> ensure_sessions(std::vector<Jid> jids) override {
      std::lock_guard lk(t.m);
      for (auto& j : jids) t.established.push_back(j.to_string());
      co_return Result();
    }
    DeviceNotificationClientTest& t;
  };
  // Records the contacts our token is issued again to, issuing nothing.
  struct RecordingReissues final : oriel::tctoken::TcTokenPort {
    explicit RecordingReissues(DeviceNotificationClientTest& t) : t(t) {}
    asio::awaitable<void> reissue_tc_token_after_identity_change(Jid j) override {
      std::lock_guard lk(t.m);
      t.reissued.push_back(j.to_string());
      co_return;
    }
    DeviceNotificationClientTest& t;
  };
  // The end of offline delivery not awaited; the rest is the client's own gate.
  struct NoOfflineWait final : oriel::testing::ForwardingOfflineDelivery {
    asio::awaitable<void> wait_for_end() override { co_return; }
  };
  // Counts the uploads and marks the server's pre-keys uploaded; the rest is the client's.
  struct CountingUploads final : oriel::testing::ForwardingPreKeys {
    CountingUploads(DeviceNotificationClientTest& t, std::shared_ptr<oriel::store::PersistenceManager> pm)
        : t(t), pm(std::move(pm)) {}
    asio::awaitable<Result> upload(bool force, std::optional<std::uint32_t>) override {
      t.uploads.fetch_add(1);
      EXPECT_TRUE(force);
      co_await pm->modify_device([](oriel::store::Device& d) { d.server_has_prekeys = true; });
      co_return Result();
    }
    DeviceNotificationClientTest& t;
    std::shared_ptr<oriel::store::PersistenceManager> pm;
  };
  void configure(oriel::client::ClientParts& parts) override {
    // The stand-in never ends offline delivery; the tasks that wait for its end go on.
    parts.ports.slot<oriel::prekeys::OfflineDeliveryPort>() = std::make_shared<NoOfflineWait>();
    parts.ports.slot<oriel::prekeys::SessionPort>() = std::make_shared<RecordingSessions>(*this);
    parts.ports.slot<oriel::tctoken::TcTokenPort>() = std::make_shared<RecordingReissues>(*this);
    parts.ports.slot<oriel::prekeys::PreKeyPort>() =
        std::make_shared<CountingUploads>(*this, parts.persistence_manager);
  }
  std::vector<oriel::store::DeviceInfo> stored_devices(const LinkedClient& c, const std::string& user) {
    auto row = run(c.store->get_devices(user));
    if (!row || !*row) return {};
    return (*row)->devices;
  }
  std::vector<std::uint32_t> ids(const std::vector<oriel::store::DeviceInfo>& d) {
    std::vector<std::uint32_t> out;
    for (const auto& x : d) out.push_back(x.device_id);
    return out;
  }

  std::mutex m;
  std::vector<std::string> established;
  std::vector<std::string> reissued;
  std::atomic<int> uploads{0};
};

TEST_F(DeviceNotificationClientTest, LinkedCompanionIsAddedThenRemovedWithItsSessionsAndSenderKeys) {
  auto a = connect(kA, kALid, 0);
  auto recorder = std::make_shared<Recorder>();
  auto sub = a.client->event_bus().subscribe_handler(recorder);
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kB)})));
  ASSERT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0}));

  // B links a companion: the signed list makes its key index valid.
  directory.link_companion(kB, 7);
  ASSERT_TRUE(deliver(a, directory.devices_notification("add", kB, 7)));
  EXPECT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(recorder->count(oriel::events::EventKind::DeviceListUpdate), 1u);

  // A failed sender-key cleanup keeps the device listed; the sessions are gone already.
  directory.unlink_companion(kB, 7);
  a.host->fail_sender_key_cleanup = true;
  ASSERT_TRUE(deliver(a, directory.devices_notification("remove", kB, 7)));
  EXPECT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0, 7}));
  a.host->fail_sender_key_cleanup = false;
  ASSERT_TRUE(deliver(a, directory.devices_notification("remove", kB, 7)));
  EXPECT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0}));
  {
    std::lock_guard lk(a.host->m);
    const std::pair<std::string, std::uint16_t> b7{kB, 7};
    EXPECT_EQ(a.host->deleted_sessions, (std::vector<std::pair<std::string, std::uint16_t>>{b7, b7}));
    EXPECT_EQ(a.host->deleted_sender_keys, (std::vector<std::pair<std::string, std::uint16_t>>{b7, b7}));
  }
  // A remove of device 0, or of a device not listed, changes nothing; every stanza raises
  // the event and is acknowledged.
  ASSERT_TRUE(deliver(a, directory.devices_notification("remove", kB, 0)));
  ASSERT_TRUE(deliver(a, directory.devices_notification("remove", kB, 9)));
  EXPECT_EQ(recorder->count(oriel::events::EventKind::DeviceListUpdate), 5u);
  {
    std::lock_guard lk(a.host->m);
    EXPECT_EQ(a.host->deleted_sessions.size(), 2u);
  }
  EXPECT_TRUE(eventually([&] { return directory.acks().size() >= 5; }));
  // An add for a user without a record writes nothing.
  directory.add_account("15550003333", "800000003", 33);
  directory.link_companion("15550003333", 2);
  ASSERT_TRUE(deliver(a, directory.devices_notification("add", "15550003333", 2)));
  EXPECT_TRUE(stored_devices(a, "800000003").empty());
  EXPECT_TRUE(stored_devices(a, "15550003333").empty());
}

TEST_F(DeviceNotificationClientTest, AnAddUnderANewRawIdResetsTheCompanions) {
  directory.link_companion(kB, 4);
  auto a = connect(kA, kALid, 0);
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kB)})));
  ASSERT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0, 4}));
  directory.rekey_phone(kB, 23);
  directory.link_companion(kB, 8);
  ASSERT_TRUE(deliver(a, directory.devices_notification("add", kB, 8)));
  EXPECT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0, 8}));
  auto row = run(a.store->get_devices(kBLid));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->raw_id, 23u);
  std::lock_guard lk(a.host->m);
  EXPECT_EQ(a.host->deleted_sessions, (std::vector<std::pair<std::string, std::uint16_t>>{{kB, 4}}));
}

TEST_F(DeviceNotificationClientTest, OwnListFollowsAccountSyncButNotAnotherUsers) {
  directory.link_companion(kA, 3);
  directory.link_companion(kA, 9);
  auto a = connect(kA, kALid, 0);
  ASSERT_TRUE(deliver(a, directory.account_sync_devices(kA)));
  EXPECT_EQ(ids(stored_devices(a, kA)), (std::vector<std::uint32_t>{0, 3, 9}));
  ASSERT_TRUE(deliver(a, directory.account_sync_devices(kB)));
  EXPECT_TRUE(stored_devices(a, kB).empty());
}

TEST_F(DeviceNotificationClientTest, RekeyedPhoneResetsTheContactAndReestablishes) {
  auto a = connect(kA, kALid, 0);
  auto recorder = std::make_shared<Recorder>();
  auto sub = a.client->event_bus().subscribe_handler(recorder);
  ASSERT_TRUE(run(a.client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kB)})));
  // A holds B's identity under B's LID address.
  const auto lid_address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(Jid::lid(kBLid));
  run(a.client->service<oriel::signal_store::SignalStoreService>().cache()->put_identity(
      lid_address, std::vector<std::uint8_t>(33, 5)));

  directory.rekey_phone(kB, 24);
  ASSERT_TRUE(deliver(a, directory.identity_change(kB)));
  auto identity = run(a.client->service<oriel::signal_store::SignalStoreService>().cache()->get_identity(
      lid_address, a.client->persistence_manager()->backend()));
  ASSERT_TRUE(identity);
  EXPECT_FALSE(*identity);
  EXPECT_TRUE(stored_devices(a, kBLid).empty());  // the device record is invalidated
  EXPECT_EQ(recorder->count(oriel::events::EventKind::IdentityChange), 1u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return established.size() == 1 && reissued.size() == 1;
  }));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(established[0], kB + "@s.dezuzuvu.net");
    EXPECT_EQ(reissued[0], kB + "@s.dezuzuvu.net");
  }
  // No identity known any more: the record is cleared, nothing else happens.
  ASSERT_TRUE(deliver(a, directory.identity_change(kB)));
  EXPECT_EQ(recorder->count(oriel::events::EventKind::IdentityChange), 1u);
  // The identity of our own primary, or of a companion, is not a contact's change.
  run(a.client->service<oriel::signal_store::SignalStoreService>().cache()->put_identity(
      lid_address, std::vector<std::uint8_t>(33, 6)));
  ASSERT_TRUE(deliver(a, directory.identity_change(kA)));
  EXPECT_EQ(recorder->count(oriel::events::EventKind::IdentityChange), 1u);
  // The ack of an identity notification carries no type.
  ASSERT_TRUE(eventually([&] { return directory.acks().size() >= 3; }));
  for (const auto& ack : directory.acks()) EXPECT_EQ(ack.attrs.get("type"), nullptr);
}

TEST_F(DeviceNotificationClientTest, PreKeyLowStartsOneUploadAndALaterOneSkipsAfterSuccess) {
  auto a = connect(kA, kALid, 0);
  ASSERT_TRUE(deliver(a, directory.prekey_low()));
  EXPECT_TRUE(eventually([&] { return uploads.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return a.client->device_snapshot()->device.server_has_prekeys; }));
  // Two tasks: the second finds the keys uploaded and does nothing.
  run(a.client->persistence_manager()->modify_device([](oriel::store::Device& d) { d.server_has_prekeys = false; }));
  run(a.client->service<oriel::handlers::notification::device::DeviceNotifications>().run_prekey_low_upload());
  run(a.client->service<oriel::handlers::notification::device::DeviceNotifications>().run_prekey_low_upload());
  EXPECT_EQ(uploads.load(), 2);
  // A count from a user is no pre-key request.
  auto from_user = directory.prekey_low();
  from_user.attrs.insert(oriel_binary::CompactString("from"), oriel_binary::NodeValue(Jid::pn(kB)));
  ASSERT_TRUE(deliver(a, from_user));
  EXPECT_EQ(uploads.load(), 2);
}

TEST_F(DeviceNotificationClientTest, UnknownDevicesSeenOfflineAreFetchedInOneQueryAtTheEnd) {
  auto a = connect(kA, kALid, 0);
  a.client->state().offline_sync_metrics.active.store(true);
  run(a.client->service<oriel::device_registry::DeviceService>().schedule_unknown_device_sync(Jid::pn(kB)));
  run(a.client->service<oriel::device_registry::DeviceService>().schedule_unknown_device_sync(Jid::pn(kB)));
  run(a.client->service<oriel::device_registry::DeviceService>().schedule_unknown_device_sync(Jid::lid(kALid)));
  EXPECT_EQ(run(a.client->service<oriel::device_registry::DeviceService>().pending_device_sync()->size()), 2u);
  EXPECT_EQ(directory.query_count(), 0u);
  a.client->state().offline_sync_metrics.active.store(false);
  run(a.client->service<oriel::device_registry::DeviceService>().flush_pending_device_sync());
  ASSERT_EQ(directory.query_count(), 1u);
  EXPECT_EQ(directory.queries()[0].users.size(), 2u);
  EXPECT_EQ(ids(stored_devices(a, kBLid)), (std::vector<std::uint32_t>{0}));

  // Online: fetched at once, once per connection.
  run(a.client->service<oriel::device_registry::DeviceService>().schedule_unknown_device_sync(Jid::pn(kB)));
  EXPECT_TRUE(eventually([&] { return directory.query_count() == 2; }));
  run(a.client->service<oriel::device_registry::DeviceService>().schedule_unknown_device_sync(Jid::pn(kB)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(directory.query_count(), 2u);
}

}  // namespace
}  // namespace usync_client::device_notification_client_test
