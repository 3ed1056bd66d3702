// History blobs from the account's phone, a client on device 0 at the service stand-in, to
// the companion A2 on its session database: inline, then sealed on the stand-in's media
// hosts. A2 confirms each with a "hist_sync" receipt and ends with the blob's pairs, tokens,
// secrets, push name and salt stored and one event per blob; another account's
// notification is dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "client_run_support.hpp"
#include "receipt_client_support.hpp"
#include "history_blob_builder.hpp"
#include "history_sync/history_sync_service.hpp"
#include "oriel/client/client.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/time.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/media_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/receipt_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "prekeys/session_service.hpp"
#include "send/send_service.hpp"
#include "device_registry/device_service.hpp"
#include "sealed_history.hpp"
#include "standin_party_support.hpp"

namespace oriel::client::history_sync_party_test {
namespace {

namespace asio = boost::asio;
namespace sh = oriel::standin::history;
using oriel_binary::Jid;
using Party = testing::StandInParty;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";
// The contact the blobs talk about.
const Jid kCarol = Jid::pn("15550003333");
const Jid kCarolLid = Jid::lid("900000003");

class HistoryPartyE2E : public ::testing::Test {
 public:
  HistoryPartyE2E() {
    // First, so that it sees every acknowledgement and receipt a client sends.
    standin.add_service([this](oriel_standin::StandInConnection&,
                               const oriel_binary::Node& n) -> std::optional<std::vector<oriel_binary::Node>> {
      if (n.tag.view() == "ack" || n.tag.view() == "receipt") {
        std::lock_guard lk(acks_m);
        acks.push_back(Ack{std::string(n.tag.view()), test::attr(n, "id"), test::attr(n, "type"), row_released});
      }
      return std::nullopt;
    });
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.add_account(kB, kBLid, 22);
    standin.add_service(relay.service());
    standin.add_service(receipts.as_service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.add_service(oriel_standin::MediaStandIn::as_service(media));
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
    media->set_hosts({host.host()});
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // A client for (pn, lid, device), logged in, live, attached to the relay; it trusts the
  // media hosts' CA.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid, std::uint16_t device,
                                 std::shared_ptr<oriel::testing::FaultyBackend>* faulty = nullptr) {
    testing::StandInPartyOptions options{.pn = pn,
                                         .lid = lid,
                                         .device = device,
                                         .lid_bundle_one_time_keys = true,
                                         .offline = testing::OfflineBacklog::EndedAndLive};
    if (faulty) {
      options.backend = [faulty](std::shared_ptr<oriel_sqlite_storage::SqliteStore> db) -> std::shared_ptr<store::Backend> {
        *faulty = std::make_shared<oriel::testing::FaultyBackend>(std::move(db));
        return *faulty;
      };
    }
    options.customize = [this](ClientParts& parts) {
      oriel_http_client::HttpClientSettings settings;
      settings.ca_bundle_path = ca.ca_file().string();
      parts.http_client = oriel_http_client::BlockingHttpClient::create(settings);
    };
    auto p = parties.connect(std::move(options));
    relay.attach(p->peer);
    receipts.add_device(p->device);
    return p;
  }

  // A's phone (device 0) and A2 (device 3, over a faulty store with `faulty`), each knowing
  // A's devices.
  void phone_and_a2(std::shared_ptr<Party>& phone, std::shared_ptr<Party>& a2,
                    std::shared_ptr<oriel::testing::FaultyBackend>* faulty = nullptr) {
    phone = connect(kA, kALid, 0);
    a2 = connect(kA, kALid, 3, faulty);
    if (faulty) {
      ASSERT_TRUE(*faulty);
    }
    for (auto* p : {phone.get(), a2.get()}) {
      ASSERT_TRUE(run(p->client->service<oriel::device_registry::DeviceService>().get_user_devices({Jid::pn(kA)})));
    }
  }

  // `from` sends A2 a history-sync notification (through the own-device path when `from`
  // is of A2's account).
  void send_history(Party& from, const Party& to, oriel_proto::HistorySyncNotification n, const std::string& id) {
    auto m = std::make_shared<oriel_proto::Message>();
    auto& pm = m->protocol_message.emplace();
    pm.type = oriel_proto::ProtocolMessage::Type::VALUE_5;
    pm.history_sync_notification = std::move(n);
    send::SendPipelineOptions options;
    options.message_id = id;
    options.peer = from.device.user_view() == to.device.user_view();
    if (options.peer) {
      ASSERT_TRUE(run(from.client->service<oriel::prekeys::SessionService>().ensure_e2e_sessions({to.device})));
    }
    auto sent = run(from.client->service<oriel::send::SendService>().send_message_impl(to.device, std::move(m),
                                                                                       std::move(options)));
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // A RECENT notification naming `blob` sealed on the media hosts.
  oriel_proto::HistorySyncNotification sealed(const sh::Bytes& blob) {
    return oriel::testing::sealed_history_notification(*media, blob);
  }

  // The "hist_sync" receipts the stand-in was handed so far, by message id and the device
  // they went to.
  std::vector<std::pair<std::string, Jid>> hist_sync_receipts() {
    for (auto& d : receipts.take_deliveries()) {
      if (d.node.tag.view() == "receipt" && test::attr(d.node, "type") == "hist_sync") {
        seen_receipts.emplace_back(test::attr(d.node, "id"), d.to);
      }
    }
    return seen_receipts;
  }

  // The same once at least `n` reached the stand-in: a receipt may still be on its way
  // when the client's own event or log line comes.
  std::vector<std::pair<std::string, Jid>> hist_sync_receipts_at_least(std::size_t n) {
    (void)oriel_standin::eventually([&] { return hist_sync_receipts().size() >= n; });
    return hist_sync_receipts();
  }

  // An acknowledgement or receipt a client sent: tag, id, type, and whether the test had
  // let the history row's write through by then.
  struct Ack {
    std::string tag;
    std::string id;
    std::string type;
    bool after_row = false;
  };
  std::vector<Ack> acks_of(const std::string& id) {
    std::lock_guard lk(acks_m);
    std::vector<Ack> out;
    for (const auto& a : acks) {
      if (a.id == id) out.push_back(a);
    }
    return out;
  }
  // The login's rerun of the stored history notifications of `p`.
  void resume(Party& p) {
    auto inside = rt.enter();
    p.client->service<history_sync::HistorySyncService>().resume_stored_history_syncs();
  }
  std::uint64_t stored_rows(Party& p) { return run(p.sqlite->count_pending_history_syncs()).value(); }

  std::mutex acks_m;
  std::vector<Ack> acks;
  std::atomic<bool> row_released{true};
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  oriel_standin::ReceiptService receipts;
  oriel_standin::ServiceStandIn standin;
  oriel_standin::TestCa ca;
  std::shared_ptr<oriel_standin::MediaStandIn> media = std::make_shared<oriel_standin::MediaStandIn>();
  oriel_standin::MediaHost host{ca, *media};
  testing::StandInParties parties{rt, standin, encrypt, "history"};
  std::vector<std::pair<std::string, Jid>> seen_receipts;
};

// A conversation with Carol holding a token and one recent message with a secret.
sh::Conversation carol_chat(std::string message_id, sh::Bytes token, std::uint8_t secret) {
  sh::StoredMessage m;
  m.id = std::move(message_id);
  m.message_secret = sh::secret(secret);
  m.timestamp = static_cast<std::uint64_t>(oriel_core::time::now_secs() - 60);
  return sh::Conversation{kCarol.to_string(), {m}, std::move(token), 1'700'000'000, std::nullopt};
}

TEST_F(HistoryPartyE2E, PhoneBlobsInlineAndOnTheMediaHostsAreConfirmedAndApplied) {
  std::shared_ptr<Party> phone, a2;
  ASSERT_NO_FATAL_FAILURE(phone_and_a2(phone, a2));
  auto b = connect(kB, kBLid, 0);
  auto events = std::make_shared<test::EventLog>(events::InterestMask::of({events::EventKind::LazyHistorySync}));
  auto sub = a2->client->event_bus().subscribe_handler(events);
  testing::LogCapture receive("oriel::message::receive", spdlog::level::warn);
  const auto device = [&] { return a2->client->persistence_manager()->get_device_snapshot()->device; };
  ASSERT_FALSE(device().nct_salt);

  // (a) The initial bootstrap blob inline: a push name, a salt, Carol's pair, token and secret.
  const sh::Bytes inline_blob = sh::Blob()
                                    .sync_type(0)
                                    .conversation(carol_chat("M1", {1, 2, 3}, 5))
                                    .push_name(Jid::pn(kA).to_string(), "Phone A")
                                    .nct_salt({9, 9})
                                    .lid_mapping(kCarol.to_string(), kCarolLid.to_string())
                                    .compressed();
  oriel_proto::HistorySyncNotification first;
  first.sync_type = oriel_proto::HistorySyncType::INITIAL_BOOTSTRAP;
  first.inline_payload = inline_blob;
  send_history(*phone, *a2, std::move(first), "HS1");
  ASSERT_TRUE(oriel_standin::eventually([&] { return events->all<events::LazyHistorySync>().size() == 1; }));
  EXPECT_EQ(hist_sync_receipts_at_least(1), (std::vector<std::pair<std::string, Jid>>{{"HS1", phone->device}}));
  auto published = events->all<events::LazyHistorySync>();
  ASSERT_EQ(published[0].payload.span().size(), inline_blob.size());
  EXPECT_TRUE(std::equal(inline_blob.begin(), inline_blob.end(), published[0].payload.data()));
  EXPECT_EQ(device().push_name, "Phone A");
  ASSERT_TRUE(device().nct_salt);
  EXPECT_EQ(device().nct_salt->size(), 2u);
  // The pair is learned in memory first and written behind the event.
  ASSERT_TRUE(oriel_standin::eventually([&] {
    auto stored = run(a2->sqlite->get_lid_mapping(std::string(kCarolLid.user_view())));
    return stored && *stored;
  }));
  auto pair = run(a2->sqlite->get_lid_mapping(std::string(kCarolLid.user_view())));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->phone_number, kCarol.user_view());
  // The pair was learned after the token: it stays under the number.
  auto token = run(a2->sqlite->get_tc_token(std::string(kCarol.user_view())));
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->token, (std::vector<std::uint8_t>{1, 2, 3}));
  auto secret = run(a2->sqlite->get_msg_secret(kCarol.to_string(), kCarol.to_string(), "M1"));
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, sh::secret(5));

  // (b) A recent blob over the inline-parse limit, sealed on the media hosts: its token
  // lands under Carol's LID, now known; the salt and the unchanged name stay.
  std::mt19937 rng(11);
  sh::Bytes noise(300'000);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
  sh::Blob second_blob;
  second_blob.sync_type(3).conversation(carol_chat("M2", {4, 5}, 6)).nct_salt({7, 7, 7});
  second_blob.pb().bytes(30, noise);  // a field the parse skips, which does not compress
  const sh::Bytes compressed = second_blob.compressed();
  send_history(*phone, *a2, sealed(compressed), "HS2");
  ASSERT_TRUE(oriel_standin::eventually([&] { return events->all<events::LazyHistorySync>().size() == 2; }));
  ASSERT_EQ(hist_sync_receipts_at_least(2).size(), 2u);
  EXPECT_EQ(hist_sync_receipts()[1].first, "HS2");
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_GE(compressed.size(), history_sync::HistorySyncService::kInlineParseLimit);
  EXPECT_EQ(events->all<events::LazyHistorySync>()[1].payload.span().size(), compressed.size());
  auto lid_token = run(a2->sqlite->get_tc_token(std::string(kCarolLid.user_view())));
  ASSERT_TRUE(lid_token && *lid_token);
  EXPECT_EQ((*lid_token)->token, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(device().nct_salt->size(), 2u);
  EXPECT_EQ(device().push_name, "Phone A");
  auto second_secret = run(a2->sqlite->get_msg_secret(kCarol.to_string(), kCarol.to_string(), "M2"));
  ASSERT_TRUE(second_secret && *second_secret);

  // Another account's phone: dropped, no receipt, nothing published.
  oriel_proto::HistorySyncNotification foreign;
  foreign.sync_type = oriel_proto::HistorySyncType::RECENT;
  foreign.inline_payload = sh::Blob().push_name(Jid::pn(kA).to_string(), "Mallory").compressed();
  send_history(*b, *a2, std::move(foreign), "HS3");
  EXPECT_TRUE(oriel_standin::eventually([&] {
    for (const auto& line : receive.lines()) {
      if (line.starts_with("warning [msg:HS3] Dropping history_sync_notification from non-self sender")) return true;
    }
    return false;
  }));
  EXPECT_EQ(hist_sync_receipts().size(), 2u);
  EXPECT_EQ(events->all<events::LazyHistorySync>().size(), 2u);
  EXPECT_EQ(device().push_name, "Phone A");
  EXPECT_TRUE(oriel_standin::eventually(
      [&] { return a2->client->service<history_sync::HistorySyncService>().activity()->counts().active_tasks == 0; }));
}

// Every media host failing: the receipt still went, the error line is logged, nothing of
// the blob is applied or published, and the notification stays stored for a later run.
TEST_F(HistoryPartyE2E, ABlobNoHostServesIsConfirmedButAppliesNothing) {
  std::shared_ptr<Party> phone, a2;
  ASSERT_NO_FATAL_FAILURE(phone_and_a2(phone, a2));
  auto events = std::make_shared<test::EventLog>(events::InterestMask::of({events::EventKind::LazyHistorySync}));
  auto sub = a2->client->event_bus().subscribe_handler(events);
  testing::LogCapture log("oriel::history_sync", spdlog::level::warn, "%v");
  host.set_script({oriel_standin::MediaHost::Script::Kind::Status, 500, {}});
  const sh::Bytes blob =
      sh::Blob().push_name(Jid::pn(kA).to_string(), "Phone A").lid_mapping(kCarol.to_string(), kCarolLid.to_string()).compressed();
  send_history(*phone, *a2, sealed(blob), "HS4");
  const auto logged = [&](std::string_view prefix) {
    for (const auto& line : log.lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(oriel_standin::eventually([&] { return logged("History sync HS4 kept for a later run (1 of 5 runs used)"); }));
  EXPECT_TRUE(logged("Failed to download history sync blob:"));
  EXPECT_FALSE(logged("History sync HS4 lost"));
  auto row = run(a2->sqlite->get_pending_history_sync("HS4"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->attempts, 1u);
  EXPECT_TRUE((*row)->receipt_sent);
  EXPECT_EQ(hist_sync_receipts_at_least(1), (std::vector<std::pair<std::string, Jid>>{{"HS4", phone->device}}));
  EXPECT_TRUE(events->all<events::LazyHistorySync>().empty());
  EXPECT_EQ(a2->client->persistence_manager()->get_device_snapshot()->device.push_name, "");
  auto pair = run(a2->sqlite->get_lid_mapping(std::string(kCarolLid.user_view())));
  ASSERT_TRUE(pair);
  EXPECT_FALSE(*pair);
}

}  // namespace
}  // namespace oriel::client::history_sync_party_test

// ---- Accepted blobs are not lost between processes ----

namespace oriel::client::history_sync_party_test {
namespace {

// The carrying message is acknowledged only once its notification's row is written: with
// the write held, no acknowledgement goes out; let through, the row is there and the
// acknowledgement follows.
TEST_F(HistoryPartyE2E, TheRowIsWrittenBeforeTheCarryingMessageIsAcknowledged) {
  std::shared_ptr<Party> phone, a2;
  std::shared_ptr<oriel::testing::FaultyBackend> faulty;
  ASSERT_NO_FATAL_FAILURE(phone_and_a2(phone, a2, &faulty));
  auto events = std::make_shared<test::EventLog>(events::InterestMask::of({events::EventKind::LazyHistorySync}));
  auto sub = a2->client->event_bus().subscribe_handler(events);
  row_released = false;
  faulty->stall("put_pending_history_sync");
  oriel_proto::HistorySyncNotification n;
  n.sync_type = oriel_proto::HistorySyncType::RECENT;
  n.inline_payload = sh::Blob().push_name(Jid::pn(kA).to_string(), "Phone A").compressed();
  send_history(*phone, *a2, std::move(n), "HS8");
  ASSERT_TRUE(oriel_standin::eventually([&] { return faulty->calls("put_pending_history_sync") == 1; }));
  EXPECT_TRUE(acks_of("HS8").empty());
  row_released = true;
  faulty->release("put_pending_history_sync");
  ASSERT_TRUE(oriel_standin::eventually([&] { return events->all<events::LazyHistorySync>().size() == 1; }));
  ASSERT_TRUE(oriel_standin::eventually([&] {
    for (const auto& a : acks_of("HS8")) {
      if (a.type != "hist_sync") return true;
    }
    return false;
  }));
  for (const auto& a : acks_of("HS8")) EXPECT_TRUE(a.after_row) << a.tag << " " << a.type;
  // Applied, then its row deleted.
  EXPECT_TRUE(oriel_standin::eventually([&] { return stored_rows(*a2) == 0; }));
  EXPECT_EQ(hist_sync_receipts_at_least(1).size(), 1u);
}

// A notification that arrives while A2 shuts down is stored before anything else: only its
// run is left, to the next start, and its message is acknowledged. One whose row cannot be
// written then is not kept: neither acknowledged nor confirmed, so that it comes again.
TEST_F(HistoryPartyE2E, ANotificationDuringShutdownIsStoredForTheNextStartOrLeftUnacknowledged) {
  std::shared_ptr<Party> phone, a2;
  std::shared_ptr<oriel::testing::FaultyBackend> faulty;
  ASSERT_NO_FATAL_FAILURE(phone_and_a2(phone, a2, &faulty));
  auto events = std::make_shared<test::EventLog>(events::InterestMask::of({events::EventKind::LazyHistorySync}));
  auto sub = a2->client->event_bus().subscribe_handler(events);
  const auto acknowledged = [&](const std::string& id) {
    for (const auto& a : acks_of(id)) {
      if (a.type != "hist_sync") return true;
    }
    return false;
  };
  oriel_proto::HistorySyncNotification n;
  n.sync_type = oriel_proto::HistorySyncType::RECENT;
  n.inline_payload = sh::Blob().push_name(Jid::pn(kA).to_string(), "Phone A").compressed();
  a2->client->state().is_running.store(false);  // the client's shutdown has begun
  send_history(*phone, *a2, n, "HS30");
  ASSERT_TRUE(oriel_standin::eventually([&] { return acknowledged("HS30"); }));
  EXPECT_EQ(stored_rows(*a2), 1u);
  faulty->fail_nth("put_pending_history_sync", 1, store::StoreError::database(oriel_core::Error("disk I/O error")));
  const auto puts = faulty->calls("put_pending_history_sync");
  send_history(*phone, *a2, n, "HS31");
  ASSERT_TRUE(oriel_standin::eventually([&] { return faulty->calls("put_pending_history_sync") > puts; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(acks_of("HS31").empty());
  EXPECT_EQ(stored_rows(*a2), 1u);
  EXPECT_TRUE(hist_sync_receipts().empty());
  EXPECT_TRUE(events->all<events::LazyHistorySync>().empty());

  // The next start's rerun applies the stored one.
  a2->client->state().is_running.store(true);
  resume(*a2);
  ASSERT_TRUE(oriel_standin::eventually([&] { return events->all<events::LazyHistorySync>().size() == 1; }));
  ASSERT_TRUE(oriel_standin::eventually([&] { return stored_rows(*a2) == 0; }));
  EXPECT_EQ(hist_sync_receipts_at_least(1), (std::vector<std::pair<std::string, Jid>>{{"HS30", phone->device}}));
  EXPECT_TRUE(acks_of("HS31").empty());
}

// A stored run whose write of part of the blob's yield fails (a token, a secret, the
// pairs, the device record) is not recorded as applied: its row stays, and the next rerun
// applies the whole blob and ends the row. The receipt goes once.
TEST_F(HistoryPartyE2E, AFailedWriteOfTheYieldKeepsTheRowForTheNextRun) {
  std::shared_ptr<Party> phone, a2;
  std::shared_ptr<oriel::testing::FaultyBackend> faulty;
  ASSERT_NO_FATAL_FAILURE(phone_and_a2(phone, a2, &faulty));
  const auto idle = [&] {
    return oriel_standin::eventually([&] {
      return a2->client->service<history_sync::HistorySyncService>().activity()->counts().active_tasks == 0;
    });
  };
  int n = 0;
  for (const char* op : {"store_received_tc_token", "put_msg_secrets", "put_lid_mappings", "save"}) {
    SCOPED_TRACE(op);
    const std::string id = "HSF" + std::to_string(++n);
    const std::string name = "Phone A " + std::to_string(n);
    const std::string message = "MF" + std::to_string(n);
    const sh::Bytes token{static_cast<std::uint8_t>(n), 7};
    // A pair new to the device each time: a known one is not written again.
    const std::string paired = "1555000700" + std::to_string(n);
    const std::string paired_lid = "90000070" + std::to_string(n);
    // The background saver may take the failed save; then the run's own flush retries it
    // and the blob applies at once.
    const bool may_apply_at_once = std::string_view(op) == "save";
    const auto before = faulty->calls(op);
    faulty->fail_nth(op, 1, store::StoreError::database(oriel_core::Error("disk I/O error")));
    oriel_proto::HistorySyncNotification h;
    h.sync_type = oriel_proto::HistorySyncType::RECENT;
    h.inline_payload = sh::Blob()
                           .conversation(carol_chat(message, token, static_cast<std::uint8_t>(n)))
                           .push_name(Jid::pn(kA).to_string(), name)
                           .lid_mapping(Jid::pn(paired).to_string(), paired_lid + "@lid")
                           .compressed();
    send_history(*phone, *a2, std::move(h), id);
    ASSERT_TRUE(oriel_standin::eventually([&] { return faulty->calls(op) > before; }));
    ASSERT_TRUE(idle());
    const bool applied_at_once = run(a2->sqlite->history_sync_applied(id, {})).value();
    if (!may_apply_at_once) {
      EXPECT_FALSE(applied_at_once);
      EXPECT_EQ(stored_rows(*a2), 1u);
    }
    faulty->clear_faults();
    resume(*a2);
    ASSERT_TRUE(oriel_standin::eventually([&] { return stored_rows(*a2) == 0; }));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(run(a2->sqlite->history_sync_applied(id, {})).value());
    const auto stored_token = run(a2->sqlite->get_tc_token(std::string(kCarolLid.user_view())));
    const auto number_token = run(a2->sqlite->get_tc_token(std::string(kCarol.user_view())));
    const bool has_token = (stored_token && *stored_token && (*stored_token)->token == token) ||
                           (number_token && *number_token && (*number_token)->token == token);
    EXPECT_TRUE(has_token);
    auto secret = run(a2->sqlite->get_msg_secret(kCarol.to_string(), kCarol.to_string(), message));
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ(**secret, sh::secret(static_cast<std::uint8_t>(n)));
    auto pair = run(a2->sqlite->get_lid_mapping(paired_lid));
    ASSERT_TRUE(pair && *pair);
    EXPECT_EQ((*pair)->phone_number, paired);
    EXPECT_EQ(run(a2->sqlite->load()).value()->push_name, name);
    std::size_t receipts = 0;
    for (const auto& [rid, to] : hist_sync_receipts()) receipts += rid == id;
    EXPECT_EQ(receipts, 1u);
  }
}

// A program that ends while its history tasks are downloading from a stalled host, by an
// explicit disconnect or by being torn down: the next program on the same session database
// downloads and applies each blob once, and sends no second receipt.
void restart_case(HistoryPartyE2E& t, bool disconnect, int blobs) {
  using Script = oriel_standin::MediaHost::Script;
  std::shared_ptr<Party> phone, a2;
  ASSERT_NO_FATAL_FAILURE(t.phone_and_a2(phone, a2));
  t.host.set_script({Script::Kind::Stall, 500, {}});
  std::vector<std::string> ids;
  for (int i = 0; i < blobs; ++i) {
    const std::string id = "HS" + std::to_string(20 + i);
    // Two blobs, not two copies of one (those run one after the other): a field the parse
    // skips tells them apart.
    sh::Blob content;
    content.pb().bytes(30, sh::Bytes{static_cast<std::uint8_t>(i)});
    const sh::Bytes blob = content.push_name(Jid::pn(kA).to_string(), "Phone A")
                               .lid_mapping(kCarol.to_string(), kCarolLid.to_string())
                               .compressed();
    t.send_history(*phone, *a2, t.sealed(blob), id);
    ids.push_back(id);
  }
  // Both tasks are in their downloads, their receipts sent and recorded.
  ASSERT_TRUE(oriel_standin::eventually([&] { return t.host.requests().size() == static_cast<std::size_t>(blobs); }));
  ASSERT_TRUE(oriel_standin::eventually([&] {
    for (const auto& id : ids) {
      auto row = t.run(a2->sqlite->get_pending_history_sync(id));
      if (!row || !*row || !(*row)->receipt_sent) return false;
    }
    return true;
  }));
  EXPECT_EQ(t.hist_sync_receipts().size(), ids.size());
  if (disconnect) {
    t.run(a2->client->disconnect());
  } else {
    a2->client->signal_shutdown_sync();
  }
  a2.reset();
  t.host.set_script({Script::Kind::Serve, 200, {}});

  auto again = t.connect(kA, kALid, 3);
  auto events = std::make_shared<test::EventLog>(events::InterestMask::of({events::EventKind::LazyHistorySync}));
  auto sub = again->client->event_bus().subscribe_handler(events);
  EXPECT_EQ(t.stored_rows(*again), ids.size());
  const std::size_t before = t.host.requests().size();
  t.resume(*again);
  ASSERT_TRUE(oriel_standin::eventually([&] { return events->all<events::LazyHistorySync>().size() == ids.size(); }));
  ASSERT_TRUE(oriel_standin::eventually([&] { return t.stored_rows(*again) == 0; }));
  // A second rerun finds nothing.
  t.resume(*again);
  EXPECT_TRUE(oriel_standin::eventually([&] {
    return again->client->service<history_sync::HistorySyncService>().activity()->counts().active_tasks == 0;
  }));
  EXPECT_EQ(t.host.requests().size() - before, ids.size());
  EXPECT_EQ(events->all<events::LazyHistorySync>().size(), ids.size());
  EXPECT_EQ(t.hist_sync_receipts().size(), ids.size());
  EXPECT_EQ(again->client->persistence_manager()->get_device_snapshot()->device.push_name, "Phone A");
  EXPECT_TRUE(oriel_standin::eventually([&] {
    auto pair = t.run(again->sqlite->get_lid_mapping(std::string(kCarolLid.user_view())));
    return pair && *pair;
  }));
}

TEST_F(HistoryPartyE2E, ABlobStalledAtDisconnectIsAppliedByTheNextProgram) { restart_case(*this, true, 1); }

TEST_F(HistoryPartyE2E, TwoTasksQueuedAtExitAreAppliedOnceEachByTheNextProgram) { restart_case(*this, false, 2); }

}  // namespace
}  // namespace oriel::client::history_sync_party_test
