// Own-device protocol messages between clients on session databases through the service
// stand-in, each receiving through its own pipeline: A2 asks A for app-state keys and
// stores A's answer (a key A cannot read goes back as an orphan); B's request is refused;
// A2's LID migration sync is applied by A and B's is refused.

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "send/send_service.hpp"
#include "prekeys/session_service.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "own_device/own_device_service.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_proto/codec/history.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "standin_party_support.hpp"

namespace oriel::client::own_device_e2e_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using testing::LogCapture;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

using Party = testing::StandInParty;

bool has_line_starting(const LogCapture& log, std::string_view prefix) {
  for (const auto& l : log.lines()) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

class OwnDeviceE2E : public ::testing::Test {
 protected:
  OwnDeviceE2E() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.link_companion(kA, 4);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // A client for (pn, lid, device), logged in, keys uploaded, live, attached to the relay.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid, std::uint16_t device) {
    auto p = parties.connect({.pn = pn,
                              .lid = lid,
                              .device = device,
                              .lid_bundle_one_time_keys = true,
                              .offline = testing::OfflineBacklog::EndedAndLive});
    relay.attach(p->peer);
    return p;
  }

  // A protocol message from `from` to `to`: through the own-device path when `to` is
  // another device of the sender's account, else as an ordinary direct message.
  void send_protocol(Party& from, const Jid& to, oriel_proto::ProtocolMessage pm, const std::string& id) {
    auto m = std::make_shared<oriel_proto::Message>();
    m->protocol_message.emplace() = std::move(pm);
    send::SendPipelineOptions options;
    options.message_id = id;
    options.peer = from.device.user_view() == to.user_view();
    if (options.peer) {
      auto ensured = run(from.client->service<oriel::prekeys::SessionService>().ensure_e2e_sessions({to}));
      ASSERT_TRUE(ensured);
    }
    auto sent =
        run(from.client->service<oriel::send::SendService>().send_message_impl(to, std::move(m), std::move(options)));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  std::size_t relayed_from(const Party& p) {
    std::size_t n = 0;
    for (const auto& r : relay.relayed()) {
      if (r.sender.user_view() == p.device.user_view() && r.sender.device == p.device.device) ++n;
    }
    return n;
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  oriel_standin::ServiceStandIn standin;
  testing::StandInParties parties{rt, standin, encrypt, "own"};
};

TEST_F(OwnDeviceE2E, A2GetsTheKeysItAsksForAndBIsRefused) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);
  // A knows its companions (and A2 the account's LID); A holds one readable key and one
  // whose fingerprint is damaged.
  for (auto* p : {a.get(), a2.get()})
    ASSERT_TRUE(run(p->client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kA)})));
  oriel_proto::AppStateSyncKeyFingerprint fp;
  fp.field_1 = 42;
  const std::vector<std::uint8_t> k1{0x01, 0x01}, k2{0x02, 0x02}, k3{0x03, 0x03};
  ASSERT_TRUE(run(a->sqlite->set_sync_key(
      k1, {std::vector<std::uint8_t>(32, 0x5a), oriel_proto::codec::app_state_sync_key_fingerprint_to_vec(fp), 99})));
  ASSERT_TRUE(run(a->sqlite->set_sync_key(k2, {std::vector<std::uint8_t>(32, 0x6b), {0xff, 0xff}, 98})));
  LogCapture app("Client/AppState", spdlog::level::info);
  LogCapture receive("oriel::message::receive", spdlog::level::warn);

  oriel_proto::ProtocolMessage ask;
  ask.type = oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_REQUEST;
  auto& ids = ask.app_state_sync_key_request.emplace().app_state_sync_key_id;
  for (const auto& id : {k1, k2, k3}) ids.emplace_back().key_id = id;
  // A2 asks again when no answer comes, as a requester does: the first answer can meet
  // A2's session while the background LID migration still moves it.
  bool arrived = false;
  for (int attempt = 1; attempt <= 3 && !arrived; ++attempt) {
    send_protocol(*a2, a->device, ask, "REQ1-" + std::to_string(attempt));
    arrived = oriel_standin::eventually([&] {
      auto got = run(a2->sqlite->get_sync_key(k1));
      return got && got->has_value();
    });
  }
  ASSERT_TRUE(arrived);
  auto got = run(a2->sqlite->get_sync_key(k1));
  EXPECT_EQ((*got)->key_data, std::vector<std::uint8_t>(32, 0x5a));
  EXPECT_EQ((*got)->timestamp, 99);
  // The flag follows the store writes.
  EXPECT_TRUE(oriel_standin::eventually(
      [&] { return a2->client->service<oriel::own_device::OwnDeviceService>().app_state_key_shared(); }));
  // The damaged and the unknown key went back as orphans: nothing to store.
  for (const auto& id : {k2, k3}) {
    auto orphan = run(a2->sqlite->get_sync_key(id));
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->has_value());
  }
  EXPECT_TRUE(oriel_standin::eventually([&] { return app.has("info Processed app state key share: 1 stored, 0 failed."); }));
  EXPECT_TRUE(has_line_starting(app, "warning Stored app-state key fingerprint is invalid; returning orphan: "));

  // B asks A: refused, and A answers nothing.
  const std::size_t from_a = relayed_from(*a);
  send_protocol(*b, Jid::pn(kA), ask, "REQ2");
  EXPECT_TRUE(oriel_standin::eventually(
      [&] { return has_line_starting(receive, "warning [msg:REQ2] Dropping app_state_sync_key_request from non-self sender"); }));
  EXPECT_EQ(relayed_from(*a), from_a);
}

TEST_F(OwnDeviceE2E, A2sLidMigrationSyncIsAppliedAndBsRefused) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);
  LogCapture receive("oriel::message::receive", spdlog::level::warn);
  auto sync_of = [](std::uint8_t pn, std::uint8_t lid) {
    oriel_proto::ProtocolMessage pm;
    pm.lid_migration_mapping_sync.emplace().payload = std::vector<std::uint8_t>{0x0A, 0x04, 0x08, pn, 0x10, lid};
    return pm;
  };
  auto lid_of = [&](const std::string& pn) -> std::string {
    auto e = run(a->client->service<oriel::lid_pn_cache::LidMappingService>().get_entry_by_user(Jid::pn(pn)));
    if (!e || !*e || !(*e)->lid) return "";
    return *(*e)->lid;
  };
  for (auto* p : {a.get(), a2.get()})
    ASSERT_TRUE(run(p->client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kA)})));
  send_protocol(*a2, a->device, sync_of(5, 9), "LID1");
  EXPECT_TRUE(oriel_standin::eventually([&] { return lid_of("5") == "9"; }));
  // Stored as well, not only cached.
  EXPECT_TRUE(oriel_standin::eventually([&] {
    auto row = run(a->sqlite->get_lid_mapping("9"));
    return row && row->has_value();
  }));
  send_protocol(*b, Jid::pn(kA), sync_of(6, 10), "LID2");
  EXPECT_TRUE(oriel_standin::eventually(
      [&] { return has_line_starting(receive, "warning [msg:LID2] Dropping lid_migration_mapping_sync from non-self sender"); }));
  EXPECT_EQ(lid_of("6"), "");
}

}  // namespace
}  // namespace oriel::client::own_device_e2e_test
