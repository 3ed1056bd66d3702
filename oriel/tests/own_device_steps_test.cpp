// The own-device steps on a client that is not connected, on the manual clock: key shares
// stored (a failed key keeps the others), key requests held only for another known own
// device, the LID migration sync's gate and payloads, history-sync notifications, and the
// key-share answer's waits, deadline and attempts.

#include <gtest/gtest.h>

#include "app_state/sync_port.hpp"

#include "oriel/client/client.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "own_device/special.hpp"
#include "own_device/own_device_service.hpp"
#include "history_sync/history_sync_service.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_proto/codec/history.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::client::own_device_steps_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_core::types::MessageInfo;
using testing::LogCapture;

using Bytes = std::vector<std::uint8_t>;
const std::string kOwn = "15550001111";
const std::string kOwnLid = "800000001";

std::vector<std::string> with_prefix(const LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& l : log.lines()) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

oriel_proto::AppStateSyncKeyRequest request_of(std::initializer_list<std::vector<std::uint8_t>> ids) {
  oriel_proto::AppStateSyncKeyRequest r;
  for (const auto& id : ids) r.app_state_sync_key_id.emplace_back().key_id = id;
  return r;
}

oriel_proto::AppStateSyncKey key(std::optional<std::vector<std::uint8_t>> id, std::optional<std::vector<std::uint8_t>> data,
                                 bool fingerprint) {
  oriel_proto::AppStateSyncKey k;
  if (id) k.app_state_sync_key_id.emplace().key_id = std::move(id);
  if (data || fingerprint) {
    auto& d = k.app_state_sync_key_data.emplace();
    d.key_data = std::move(data);
    if (fingerprint) d.app_state_sync_key_fingerprint.emplace().field_1 = 7;
    d.timestamp = 1234;
  }
  return k;
}

class OwnDeviceSteps : public ::testing::Test {
 protected:
  OwnDeviceSteps() {
    auto pm = rt.block_on(store::PersistenceManager::create(backend));
    persistence = *pm;
    using C = store::DeviceCommand;
    rt.block_on(persistence->process_command(C(C::SetPnJid{Jid::pn(kOwn).with_device(3)})));
    rt.block_on(persistence->process_command(C(C::SetLidJid{Jid::lid(kOwnLid).with_device(3)})));
    auto parts = testing::linked_client_parts({nullptr, persistence}, nullptr, rt.handle());
    parts.ports.slot<app_state::SyncPort>() = shares;
    client = Client::assemble(std::move(parts));
    client->state().is_running.store(true);
    client->state().offline_sync_completed.store(true);
    client->receive_pipeline()->batcher().deactivate();
  }
  ~OwnDeviceSteps() override {
    client->signal_shutdown_sync();
    client.reset();
    rt.run_until_idle();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto inside = rt.enter();
    return rt.block_on(std::move(a));
  }
  std::shared_ptr<MessageInfo> info(std::string id, Jid sender, bool from_me) {
    auto m = std::make_shared<MessageInfo>();
    m->id = std::move(id);
    m->source.chat = sender.to_non_ad();
    m->source.sender = std::move(sender);
    m->source.is_from_me = from_me;
    return m;
  }
  // The own-device hook's step for a protocol message.
  void deliver(std::shared_ptr<MessageInfo> i, oriel_proto::ProtocolMessage pm) {
    auto m = std::make_shared<oriel_proto::Message>();
    m->protocol_message.emplace() = std::move(pm);
    run(client->service<oriel::own_device::OwnDeviceService>().handle_own_device_protocol_message(std::move(m),
                                                                                                  std::move(i)));
  }
  void schedule(message::SharedWaiter waiter = nullptr) {
    auto inside = rt.enter();
    client->service<oriel::own_device::OwnDeviceService>().schedule_app_state_sync_key_share(
        companion, request_of({{1, 2}}), std::move(waiter));
    rt.run_until_idle();
  }
  // A new login of the client: the generation moves and the offline wait wakes.
  void new_login() {
    client->state().connection_generation.fetch_add(1);
    client->state().offline_sync_event.notify_waiters();
    rt.run_until_idle();
  }

  // The app-state sync told of the keys a share stored.
  struct StoredShares final : app_state::NoAppStateSync {
    std::vector<std::vector<std::uint8_t>> ids;
    void key_share_stored(std::span<const std::vector<std::uint8_t>> stored) override {
      ids.insert(ids.end(), stored.begin(), stored.end());
    }
  };
  std::shared_ptr<StoredShares> shares = std::make_shared<StoredShares>();
  oriel_core::runtime::ManualClockRuntime rt;
  std::shared_ptr<testing::FaultyBackend> backend =
      std::make_shared<testing::FaultyBackend>(std::make_shared<testing::InMemoryBackend>());
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<Client> client;
  const Jid companion = Jid::pn(kOwn).with_device(4);
  const std::string companion_text = oriel_binary::ObservedJid{companion}.to_string();
};

TEST_F(OwnDeviceSteps, KeyShareStoresCompleteKeysOnlyFromTheAccount) {
  LogCapture receive("oriel::message::receive", spdlog::level::warn);
  LogCapture app("Client/AppState", spdlog::level::info);
  LogCapture special("oriel::message::special", spdlog::level::err);
  const std::vector<std::uint8_t> first{0x0a, 0x01}, second{0x0b, 0x02};
  auto share_of = [](std::vector<oriel_proto::AppStateSyncKey> keys) {
    oriel_proto::ProtocolMessage pm;
    pm.app_state_sync_key_share.emplace().app_state_sync_key = std::move(keys);
    return pm;
  };
  auto stored = [&](const std::vector<std::uint8_t>& id) {
    auto got = run(backend->inner()->get_sync_key(id));
    return got && got->has_value();
  };

  // Another account's share, then entries without an id, key bytes or fingerprint.
  deliver(info("S1", Jid::pn("15550002222").with_device(3), false), share_of({key(first, Bytes{9}, true)}));
  EXPECT_FALSE(stored(first));
  EXPECT_EQ(with_prefix(receive, "warning [msg:S1] Dropping app_state_sync_key_share from non-self sender").size(), 1u);
  deliver(info("S2", companion, true),
          share_of({key(std::nullopt, Bytes{9}, true), key(first, std::nullopt, true), key(first, Bytes{9}, false)}));
  EXPECT_FALSE(stored(first));
  EXPECT_TRUE(app.lines().empty());
  EXPECT_FALSE(client->service<oriel::own_device::OwnDeviceService>().app_state_key_shared());

  // Two keys, the first write fails: the second is kept, both are counted, waiters wake.
  auto listener = client->service<oriel::own_device::OwnDeviceService>().listen_app_state_key();
  backend->fail_nth("set_sync_key", 1, oriel_core::store::StoreError::validation("disk full"));
  deliver(info("S3", companion, true), share_of({key(first, Bytes(32, 1), true), key(second, Bytes(32, 2), true)}));
  EXPECT_FALSE(stored(first));
  ASSERT_TRUE(stored(second));
  auto record = run(backend->inner()->get_sync_key(second));
  EXPECT_EQ((*record)->key_data, Bytes(32, 2));
  EXPECT_EQ((*record)->timestamp, 1234);
  oriel_proto::AppStateSyncKeyFingerprint fp;
  fp.field_1 = 7;
  EXPECT_EQ((*record)->fingerprint, oriel_proto::codec::app_state_sync_key_fingerprint_to_vec(fp));
  EXPECT_TRUE(app.has("info Processed app state key share: 1 stored, 1 failed."));
  EXPECT_EQ(with_prefix(special, "error Failed to store app state sync key 0a01: ").size(), 1u);
  EXPECT_TRUE(client->service<oriel::own_device::OwnDeviceService>().app_state_key_shared());
  EXPECT_TRUE(listener.is_notified());
  // Only the stored key may be asked for again at once.
  EXPECT_EQ(shares->ids, (std::vector<std::vector<std::uint8_t>>{second}));
}

TEST_F(OwnDeviceSteps, KeyRequestIsHeldOnlyForAnotherKnownOwnDevice) {
  store::DeviceListRecord own;
  own.user = kOwn;
  own.devices = {{0, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}};
  ASSERT_TRUE(run(client->service<oriel::device_registry::DeviceService>().update_device_list(own)));
  LogCapture receive("oriel::message::receive", spdlog::level::warn);
  struct Case {
    const char* name;
    Jid sender;
    bool from_me;
    const char* line;  // the warn line's start, none when held
  };
  const Case cases[] = {
      {"another account", Jid::pn("15550002222").with_device(4), false,
       "warning [msg:R0] Dropping app_state_sync_key_request from non-self sender"},
      {"this device", Jid::pn(kOwn).with_device(3), true, "warning [msg:R1] Refusing app_state_sync_key_request from"},
      {"this device as LID", Jid::lid(kOwnLid).with_device(3), true,
       "warning [msg:R2] Refusing app_state_sync_key_request from"},
      {"unknown own device", Jid::pn(kOwn).with_device(7), true,
       "warning [msg:R3] Refusing app_state_sync_key_request from"},
      {"known companion", companion, true, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = info("R" + std::to_string(n++), c.sender, c.from_me);
    oriel_proto::ProtocolMessage pm;
    pm.app_state_sync_key_request.emplace() = request_of({{5}, {6}});
    deliver(i, pm);
    auto held = client->service<oriel::own_device::OwnDeviceService>().take_pending_key_request(*i);
    if (c.line) {
      EXPECT_FALSE(held);
      EXPECT_EQ(with_prefix(receive, c.line).size(), 1u);
    } else {
      ASSERT_TRUE(held);
      EXPECT_EQ(held->requester, c.sender);
      EXPECT_EQ(held->request.app_state_sync_key_id.size(), 2u);
      EXPECT_FALSE(client->service<oriel::own_device::OwnDeviceService>().take_pending_key_request(*i));  // taken once
    }
  }
}

TEST_F(OwnDeviceSteps, LidMigrationSyncIsGatedAndItsPayloadsChecked) {
  LogCapture receive("oriel::message::receive", spdlog::level::warn);
  LogCapture lid("oriel::client::lid_pn", spdlog::level::debug);
  auto sync_of = [](std::optional<std::vector<std::uint8_t>> payload) {
    oriel_proto::ProtocolMessage pm;
    pm.lid_migration_mapping_sync.emplace().payload = std::move(payload);
    return pm;
  };
  // Field 1 repeated: {1: pn, 2: assigned LID}, one-byte varints.
  const std::vector<std::uint8_t> valid{0x0A, 0x04, 0x08, 5, 0x10, 9};
  const std::vector<std::uint8_t> zeros{0x0A, 0x04, 0x08, 0, 0x10, 0};
  auto mapped = [&] {
    auto e = run(client->service<oriel::lid_pn_cache::LidMappingService>().get_entry_by_user(Jid::pn("5")));
    return e && e->has_value() && (*e)->lid && *(*e)->lid == "9";
  };
  struct Case {
    const char* name;
    bool from_me;
    std::optional<std::vector<std::uint8_t>> payload;
    const char* receive_line;
    const char* lid_line;
    bool maps;
  };
  const std::vector<Case> cases = {
      {"another account", false, valid, "warning [msg:L0] Dropping lid_migration_mapping_sync from non-self sender",
       nullptr, false},
      {"no payload", true, std::nullopt, nullptr, "warning lid_migration_mapping_sync without payload", false},
      {"undecodable", true, std::vector<std::uint8_t>{0x0A, 0x05, 0x08}, nullptr,
       "warning Failed to decode LID migration mapping payload: ", false},
      {"all zero", true, zeros, nullptr, "warning Skipping migration mapping with zero pn/lid", false},
      {"the account's own", true, valid, nullptr, nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(info("L" + std::to_string(n++), c.from_me ? companion : Jid::pn("15550002222").with_device(4), c.from_me),
            sync_of(c.payload));
    rt.run_until_idle();
    if (c.receive_line) { EXPECT_EQ(with_prefix(receive, c.receive_line).size(), 1u); }
    if (c.lid_line) { EXPECT_EQ(with_prefix(lid, c.lid_line).size(), 1u); }
    EXPECT_EQ(mapped(), c.maps);
  }
}

TEST_F(OwnDeviceSteps, HistorySyncIsNeverConfirmedUnprocessed) {
  LogCapture receive("oriel::message::receive", spdlog::level::warn);
  LogCapture history("oriel::history_sync", spdlog::level::debug);
  LogCapture messaging("oriel::client::messaging", spdlog::level::warn);
  oriel_core::messages::DetachedHistorySync h;
  h.notification.sync_type = oriel_proto::HistorySyncType::RECENT;
  run(client->service<oriel::own_device::OwnDeviceService>().handle_history_sync(
      info("H0", Jid::pn("15550002222").with_device(0), false), h));
  EXPECT_EQ(with_prefix(receive, "warning [msg:H0] Dropping history_sync_notification from non-self sender").size(), 1u);
  // From the account: handed to the history task, which confirms first (the receipt needs a
  // connection here) and then finds no connection for the download.
  run(client->service<oriel::own_device::OwnDeviceService>().handle_history_sync(
      info("H1", Jid::pn(kOwn).with_device(0), true), h));
  rt.run_until_idle();
  EXPECT_TRUE(history.has("info Processing history sync for message H1 (Size: 0, Type: Some(3))"));
  EXPECT_TRUE(history.has("debug Aborting history sync H1 before blob download: client disconnected"));
  EXPECT_EQ(with_prefix(messaging, "warning Failed to send protocol receipt of type hist_sync for message ID H1: ").size(), 1u);
  // A reconnect under way is no shutdown: the blob is still taken.
  client->state().expected_disconnect.store(true);
  run(client->service<oriel::own_device::OwnDeviceService>().handle_history_sync(
      info("H2", Jid::pn(kOwn).with_device(0), true), h));
  rt.run_until_idle();
  EXPECT_TRUE(history.has("info Processing history sync for message H2 (Size: 0, Type: Some(3))"));
  client->state().expected_disconnect.store(false);
  // During the shutdown it is stored, not run, and its message may be acknowledged; the next
  // start runs its row. One that cannot be stored then is not kept (left unacknowledged).
  client->state().is_running.store(false);
  EXPECT_TRUE(run(client->service<oriel::own_device::OwnDeviceService>().handle_history_sync(
      info("H4", Jid::pn(kOwn).with_device(0), true), h)));
  rt.run_until_idle();
  EXPECT_TRUE(history.has("debug History sync H4 stored during shutdown; the next start runs it"));
  EXPECT_TRUE(with_prefix(history, "info Processing history sync for message H4").empty());
  EXPECT_TRUE(run(backend->get_pending_history_sync("H4")).value());
  backend->fail_nth("put_pending_history_sync", 1, oriel_core::store::StoreError::validation("disk gone"));
  EXPECT_FALSE(run(client->service<oriel::own_device::OwnDeviceService>().handle_history_sync(
      info("H5", Jid::pn(kOwn).with_device(0), true), h)));
  EXPECT_FALSE(run(backend->get_pending_history_sync("H5")).value());
  client->state().is_running.store(true);
  {
    auto inside = rt.enter();
    client->service<oriel::history_sync::HistorySyncService>().resume_stored_history_syncs();
  }
  rt.run_until_idle();
  EXPECT_TRUE(history.has("info Processing history sync for message H4 (Size: 0, Type: Some(3))"));
  // Without a history task wired in, nothing keeps it: left unacknowledged, with a word.
  {
    client::PortSlot<lid_pn_cache::LidMappingPort> lids;
    client::PortSlot<device_registry::DevicePort> devices;
    client::PortSlot<send::KeyShareSendPort> sends;
    client::PortSlot<retry::RetryPort> retries;
    client::PortSlot<InboundDrainPort> drain;
    client::PortSlot<history_sync::HistorySyncPort> none;
    client::PortSlot<app_state::SyncPort> app_state;
    oriel::own_device::OwnDeviceService bare(client->context(), {lids, devices, sends, retries, drain, none, app_state});
    EXPECT_FALSE(run(bare.handle_history_sync(info("H6", Jid::pn(kOwn).with_device(0), true), h)));
    EXPECT_TRUE(history.has(
        "warning [msg:H6] No history sync handler; leaving the history sync notification unacknowledged"));
  }
  client->state().ignore_history_sync = true;
  run(client->service<oriel::own_device::OwnDeviceService>().handle_history_sync(
      info("H3", Jid::pn(kOwn).with_device(0), true), {}));
  EXPECT_TRUE(history.has("debug Skipping history sync for message H3 (Type: None)"));
  EXPECT_EQ(with_prefix(messaging, "warning Failed to send protocol receipt of type hist_sync for message ID H3: ").size(), 1u);
}

// The answer task.

TEST_F(OwnDeviceSteps, AFailedReadIsRetriedAfterOneThenTwoSecondsThenDropped) {
  LogCapture special("oriel::message::special", spdlog::level::warn);
  backend->fail_always("get_sync_key", oriel_core::store::StoreError::validation("disk gone"));
  schedule();
  EXPECT_EQ(backend->calls("get_sync_key"), 1u);
  rt.advance(Duration::from_millis(999));
  EXPECT_EQ(backend->calls("get_sync_key"), 1u);
  rt.advance(Duration::from_millis(1));
  EXPECT_EQ(backend->calls("get_sync_key"), 2u);
  rt.advance(Duration::from_millis(1999));
  EXPECT_EQ(backend->calls("get_sync_key"), 2u);
  rt.advance(Duration::from_millis(1));
  EXPECT_EQ(backend->calls("get_sync_key"), 3u);
  rt.advance(Duration::from_secs(120));
  EXPECT_EQ(backend->calls("get_sync_key"), 3u);
  const auto warns = with_prefix(special, "warning App-state key share to " + companion_text + " failed (attempt ");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[0].find("(attempt 1/3): "), std::string::npos);
  EXPECT_NE(warns[2].find("(attempt 3/3): "), std::string::npos);
  EXPECT_NE(warns[2].find("disk gone"), std::string::npos) << warns[2];
}

TEST_F(OwnDeviceSteps, WithoutAConnectionTheNextAttemptWaitsForANewLoginUnderTheSameId) {
  LogCapture special("oriel::message::special", spdlog::level::debug);
  schedule();
  const std::string sending = "debug [msg:";
  auto sends = [&] { return with_prefix(special, sending); };
  ASSERT_EQ(sends().size(), 1u);
  ASSERT_EQ(with_prefix(special, "warning App-state key share to " + companion_text + " failed (attempt 1/3)").size(), 1u);
  rt.advance(Duration::from_secs(30));
  EXPECT_EQ(sends().size(), 1u);  // no timed retry
  new_login();
  ASSERT_EQ(sends().size(), 2u);
  const auto id_of = [](const std::string& line) { return line.substr(0, line.find(']')); };
  EXPECT_EQ(id_of(sends()[0]), id_of(sends()[1]));
  // No third login within the wait's 60 s: the answer is given up.
  rt.advance(Duration::from_secs(59));
  EXPECT_TRUE(with_prefix(special, "warning Dropping deferred").empty());
  rt.advance(Duration::from_secs(1));
  EXPECT_TRUE(special.has("warning Dropping deferred app-state key share to " + companion_text +
                          " after offline sync timeout"));
  EXPECT_EQ(sends().size(), 2u);
}

TEST_F(OwnDeviceSteps, TheAnswerWaitsForTheDurableBatchAndTheEndOfTheDrain) {
  enum class Then { Durable, Abandoned, Nothing };
  struct Case {
    const char* name;
    Then then;
    std::size_t sends;
    bool timeout_line;
  };
  const Case cases[] = {
      {"batch durable, drain over", Then::Durable, 1, false},
      {"batch abandoned", Then::Abandoned, 0, false},
      {"drain longer than 60 s", Then::Nothing, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture special("oriel::message::special", spdlog::level::debug);
    client->receive_pipeline()->batcher().reset();  // drain mode
    auto waiter = std::make_shared<message::DurabilityWaiter>();
    schedule(waiter);
    rt.advance(Duration::from_secs(30));
    if (c.then == Then::Durable) {
      waiter->mark_durable();
      client->receive_pipeline()->batcher().deactivate();
    } else if (c.then == Then::Abandoned) {
      waiter->abandon();
    }
    client->state().offline_sync_event.notify_waiters();
    rt.run_until_idle();
    rt.advance(Duration::from_secs(31));
    EXPECT_EQ(with_prefix(special, "debug [msg:").size(), c.sends);
    EXPECT_EQ(special.has("warning Dropping deferred app-state key share to " + companion_text +
                          " after offline sync timeout"),
              c.timeout_line);
    if (c.then == Then::Abandoned) { EXPECT_TRUE(special.lines().empty()); }
    client->receive_pipeline()->batcher().deactivate();
    rt.advance(Duration::from_secs(120));  // the durable case's wait for a login ends
  }
}

TEST_F(OwnDeviceSteps, ARequestWhoseMessageIsNotDurableIsLeftToTheRequester) {
  using Kind = message::InboundCommitOutcome::Kind;
  const message::InboundCommitOutcome outcomes[] = {{Kind::Failed, nullptr}, {Kind::Batched, nullptr}};
  int n = 0;
  for (const auto& outcome : outcomes) {
    LogCapture receive("oriel::message::receive", spdlog::level::warn);
    LogCapture special("oriel::message::special", spdlog::level::debug);
    const std::string id = "N" + std::to_string(n++);
    {
      auto inside = rt.enter();
      client->service<oriel::own_device::OwnDeviceService>().answer_key_request_after_dispatch(
          {companion, request_of({{1}})}, info(id, companion, true), outcome);
    }
    rt.advance(Duration::from_secs(5));
    EXPECT_TRUE(receive.has("warning [msg:" + id +
                            "] Deferring app-state key-share recovery to the requester's retry because the inbound "
                            "request was not durable"));
    EXPECT_TRUE(special.lines().empty());
  }
}

TEST_F(OwnDeviceSteps, AClosedFlushScopePostponesWithoutSpendingAnAttempt) {
  LogCapture special("oriel::message::special", spdlog::level::debug);
  client->context().flush_scope()->close();
  schedule();
  EXPECT_TRUE(with_prefix(special, "debug [msg:").empty());
  client->context().flush_scope()->reopen();
  new_login();
  EXPECT_EQ(with_prefix(special, "debug [msg:").size(), 1u);
  EXPECT_EQ(with_prefix(special, "warning App-state key share to " + companion_text + " failed (attempt 1/3)").size(), 1u);
}

}  // namespace
}  // namespace oriel::client::own_device_steps_test
