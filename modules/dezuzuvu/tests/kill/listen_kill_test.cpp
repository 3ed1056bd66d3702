// `listen` as a program killed with SIGKILL at each point of its receive pipeline, live and
// in the offline drain, then restarted until the stand-in holds nothing for it: every
// message the stand-in saw acknowledged is in messages.db once with its text, nothing is
// lost, and `inbox`, run after every run, hands each message out once. And `listen`
// stopped by the operator's SIGTERM, and by a second signal during its close. And the
// first `listen` after `pair` killed at each crash point of its initial app-state sync and
// restarted until the sync completes.

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "history_blob_builder.hpp"
#include "kill_harness.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_appstate/lthash.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_core/time.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_standin/media_service.hpp"
#include "oriel_standin/test_ca.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace dezuzuvu {
namespace {

namespace fs = std::filesystem;
using oriel_standin::kill::Child;
using oriel_standin::kill::Kill;
using oriel_standin::kill::Sender;
using oriel_standin::kill::SinkEntry;

class ListenKillTest : public oriel_standin::kill::KillHarness {
 protected:
  static void SetUpTestSuite() {
    start_suite(DEZUZUVU_LISTEN_CHILD);
    version_ = new oriel_http_client::testing::FakeHttpServer();
    version_->set_handler([](const oriel_http_client::testing::RecordedRequest&) {
      return oriel_http_client::testing::reply(200, "self.client_revision=1000000001;");
    });
  }
  static void TearDownTestSuite() {
    delete version_;
    version_ = nullptr;
    end_suite();
  }

  // The fleet home of a receiver; its default web identity's session lives in it.
  static fs::path home(const fs::path& dir) { return dir / "fleet"; }
  fs::path session_db(const fs::path& dir) const override {
    return home(dir) / "var" / "dezuzuvu" / "personal" / "session.db";
  }
  std::vector<std::string> run_args(const Receiver& r) const override {
    return {"--home", home(r.dir).string(), "--version", version_->base_url()};
  }
  // The rows of messages.db.
  std::vector<SinkEntry> kept(const Receiver& r) const override {
    std::vector<SinkEntry> out;
    const fs::path path = r.db.parent_path() / "messages.db";
    if (!fs::exists(path)) return out;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT from_id, platform_id, body, is_group FROM messages");
    while (q.executeStep()) {
      SinkEntry e;
      e.sender = q.getColumn(0).getString();
      e.id = q.getColumn(1).getString();
      e.text = q.getColumn(2).getString();
      e.chat = q.getColumn(3).getInt64() != 0 ? "group" : e.sender;
      out.push_back(std::move(e));
    }
    return out;
  }

  // The fleet's intake after each run: what `inbox` hands out, body by body.
  void after_run(const Receiver& r) override {
    for (const auto& body : inbox(r)) ++handed_[body];
  }
  // Once more at the end: each kept message was handed out once, and nothing else.
  void after_scenario(const Receiver& r, const oriel_standin::kill::Sender&) override {
    for (const auto& body : inbox(r)) ++handed_[body];
    std::map<std::string, int> expected;
    for (const auto& e : kept(r)) ++expected[e.text];
    EXPECT_EQ(handed_, expected);
    handed_.clear();
  }

  // Runs the program's `inbox --json` on the receiver's fleet home (the sender allowed) in
  // a forked child; the bodies it printed.
  std::vector<std::string> inbox(const Receiver& r) {
    const fs::path allow = home(r.dir) / "config" / "dezuzuvu-allow.json";
    if (!fs::exists(allow)) {
      fs::create_directories(allow.parent_path());
      std::ofstream(allow) << "[\"+" << oriel_standin::kill::kSenderPn << "\"]\n";
    }
    oriel_standin::kill::Child child(fork_server(), {"--verb", "inbox", "--home", home(r.dir).string()},
                                     r.dir / "inbox.out");
    const auto status = child.finish(10'000);
    const std::string out = child.text();
    EXPECT_EQ(status, std::optional<int>(0)) << out;
    std::vector<std::string> bodies;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{")) continue;  // a log line
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) bodies.push_back(j.value("body", ""));
    }
    return bodies;
  }

  static oriel_http_client::testing::FakeHttpServer* version_;
  std::map<std::string, int> handed_;
};

oriel_http_client::testing::FakeHttpServer* ListenKillTest::version_ = nullptr;

TEST_F(ListenKillTest, LiveCrashPointsLoseNothingAcknowledged) { run_kills(oriel_standin::kill::live_kills()); }

TEST_F(ListenKillTest, DrainCrashPointsLoseNothingAcknowledged) { run_kills(oriel_standin::kill::drain_kills()); }

// SIGTERM closes the connection and ends listen with its stop line and exit 0; SIGTERM and
// then SIGINT while the close waits (for a message held before its commit) ends it at once
// by the second signal. Either way every message the stand-in saw acknowledged is stored.
TEST_F(ListenKillTest, StopSignalsCloseOrEndAtOnceLosingNothingAcknowledged) {
  struct Case {
    const char* what;
    bool second_signal;
  };
  for (const Case& c : {Case{"SIGTERM", false}, Case{"SIGTERM, then SIGINT during the close", true}}) {
    SCOPED_TRACE(c.what);
    auto r = make_receiver(next_device());
    oriel_standin::kill::Sender sender(runtime(), r.bundle, r.device);
    const std::string prefix = c.second_signal ? "S2-" : "S1-";
    auto messages = oriel_standin::kill::five_messages(sender, prefix);
    std::vector<std::string> extra;
    if (c.second_signal) extra = {"--pause-id", prefix + "D3"};
    auto child = start(r, extra);
    ASSERT_TRUE(child->said("live", 10'000)) << child->output();
    for (auto& m : messages) mailbox().enqueue(r.device, m);
    if (c.second_signal) {
      ASSERT_TRUE(child->said("paused", 10'000)) << child->output();
    } else {
      ASSERT_TRUE(settle(*child, r, sender)) << child->output();
      ASSERT_TRUE(mailbox().pending(r.device).empty()) << child->output();
    }
    child->signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(child->said("SIGTERM: closing the connection (a second signal ends it at once)", 10'000))
          << child->output();
      child->signal(SIGINT);
    }
    const auto status = child->finish(30'000);
    ASSERT_TRUE(status) << child->output();
    if (c.second_signal) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << child->output();
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child->output();
      EXPECT_NE(child->text().find("stopped after 5 message(s); the session stays linked\n"), std::string::npos)
          << child->output();
    }
    check_kept(r, sender);
  }
}

// ---- the first listen's app-state sync ----

// A freshly linked device whose record says the initial app-state sync is owed, on an
// account whose five collections the stand-in serves two patches an answer (critical_block
// with the push name, pins and mutes everywhere): the first `listen` runs the real
// post-login sequence and is killed at a crash point of the sync, then `listen` is
// restarted until the record says the sync is done.
class ListenAppStateKillTest : public ListenKillTest {
 protected:
  using Operation = oriel_standin::AppStateService::Operation;
  // The child writes the session database while this process reads it.
  static constexpr int kBusyMs = 5'000;

  static void SetUpTestSuite() {
    ListenKillTest::SetUpTestSuite();
    app_state_ = std::make_shared<oriel_standin::AppStateService>();
    standin().add_service(oriel_standin::AppStateService::as_service(app_state_));
    oriel_standin::PropsService::Settings settings;
    settings.end_offline_after_active = false;  // the mailbox ends the offline delivery
    standin().add_service(
        oriel_standin::PropsService::as_service(std::make_shared<oriel_standin::PropsService>(settings)));
    const std::string& account = oriel_standin::kill::kReceiverPn;
    app_state_->add_key(account, key_id(), key_data());
    oriel_proto::SyncActionValue named;
    named.push_name_setting.emplace().name = "Kim";
    app_state_->add_mutation(account, "critical_block", Operation::SET, R"(["setting_pushName"])", named);
    int chat = 0;
    auto act = [&](const std::string& collection, const std::string& what) {
      const std::string jid = "1555000" + std::to_string(9000 + ++chat) + "@s.dezuzuvu.net";
      oriel_proto::SyncActionValue v;
      if (what == "pin") v.pin_action.emplace().field_1 = true;
      if (what == "mute") v.mute_action.emplace().field_1 = true;
      const std::string index = what == "pin" ? "pin_v1" : "mute";
      app_state_->add_mutation(account, collection, Operation::SET, "[\"" + index + "\",\"" + jid + "\"]", v);
      applied_.push_back(what + " " + jid);
      return "[\"" + index + "\",\"" + jid + "\"]";
    };
    act("critical_block", "pin");
    for (const char* what : {"pin", "mute", "pin"}) act("critical_unblock_low", what);
    for (const char* what : {"mute", "pin"}) act("regular_low", what);
    for (const char* what : {"pin", "pin", "mute"}) act("regular_high", what);
    const auto unpinned = act("regular", "pin");
    act("regular", "pin");
    app_state_->add_mutation(account, "regular", Operation::REMOVE, unpinned);
    for (const char* what : {"mute", "pin"}) act("regular", what);
    applied_.push_back("push name Kim");
    // Two patches an answer: three collections come in pages.
    app_state_->set_page_size(2);
  }
  static void TearDownTestSuite() {
    ListenKillTest::TearDownTestSuite();
    app_state_.reset();
    applied_.clear();
  }

  static std::vector<std::uint8_t> key_id() { return {0, 0, 0, 7}; }
  static std::vector<std::uint8_t> key_data() { return std::vector<std::uint8_t>(32, 0x42); }

  // A fresh linked device, as `pair` leaves it: a push name from pair-success, the sync
  // owed, and the account's key as the phone shares it after the link.
  Receiver make_linked() {
    auto r = make_receiver(next_device());
    auto& rt = runtime();
    auto store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open(r.db.string()));
    auto pm = *rt.block_on(oriel::store::PersistenceManager::create(store));
    rt.block_on(pm->modify_device([](oriel::store::Device& d) {
      d.push_name = "Stand-in Shop";
      d.app_state_bootstrap_owed = true;
    }));
    EXPECT_TRUE(rt.block_on(pm->flush()));
    oriel::store::AppStateSyncKey key;
    key.key_data = key_data();
    EXPECT_TRUE(rt.block_on(store->set_sync_key(key_id(), key)));
    return r;
  }

  bool owed(const Receiver& r) const {
    return SQLite::Database(r.db.string(), SQLite::OPEN_READONLY, kBusyMs)
               .execAndGet("SELECT app_state_bootstrap_owed FROM device")
               .getInt() != 0;
  }

  // The app-state lines a run printed ("pin JID", "mute JID", "push name NAME").
  static std::vector<std::string> action_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const bool action = line.starts_with("pin ") || line.starts_with("mute ") || line.starts_with("push name ");
      if (action) lines.push_back(line);
    }
    return lines;
  }

  // The session holds each collection as the stand-in does: version, LTHash, a MAC row
  // per live index, nothing left pending; and the push name synced.
  void expect_synced(const Receiver& r) {
    auto& rt = runtime();
    auto store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open(r.db.string()));
    const std::string& account = oriel_standin::kill::kReceiverPn;
    for (const auto& name : oriel_standin::AppStateService::collection_names()) {
      SCOPED_TRACE(name);
      const auto state = rt.block_on(store->get_version(name)).value();
      EXPECT_EQ(state.version, app_state_->version(account, name));
      EXPECT_EQ(state.hash, app_state_->hash(account, name));
      EXPECT_TRUE(rt.block_on(store->pending_app_state_mutations(name)).value().empty());
      for (const auto& [index, value] : app_state_->live(account, name)) {
        EXPECT_EQ(rt.block_on(store->get_mutation_mac(name, index)).value(), std::optional(value));
      }
    }
    SQLite::Database session(r.db.string(), SQLite::OPEN_READONLY, kBusyMs);
    EXPECT_EQ(session.execAndGet("SELECT push_name FROM device").getString(), "Kim");
  }

  static inline std::shared_ptr<oriel_standin::AppStateService> app_state_;
  // What the sync applies, one line each as a run prints it.
  static inline std::vector<std::string> applied_;
};

TEST_F(ListenAppStateKillTest, KilledInsideTheInitialSyncItResumesAppliesEachActionOnceAndClearsTheDutyLast) {
  struct SyncKill {
    const char* point;
    std::uint32_t hit;
    const char* expect;
  };
  // Lists are applied in request order: critical_block, critical_unblock_low (three
  // patches: two pages), then regular_low, regular_high (two pages), regular (three).
  const SyncKill kills[] = {
      {"app_state_critical_synced", 1, "the critical pair synced, Connected not published"},
      {"app_state_page_stored", 1, "critical_unblock_low's first page stored, the second not asked for"},
      {"app_state_page_stored", 2, "regular_high's first page stored in the non-critical run"},
      {"app_state_non_critical_step", 1, "regular_low applied, the rest of the non-critical run not"},
      {"app_state_step_committed", 1, "the critical lists committed, none dispatched"},
      {"app_state_step_committed", 2, "critical_block dispatched and acknowledged, critical_unblock_low committed"},
      {"app_state_step_committed", 5, "regular_low dispatched, regular_high and regular committed only"},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& k : kills) {
    SCOPED_TRACE(std::string(k.point) + " hit " + std::to_string(k.hit) + ": " + k.expect);
    const auto r = make_linked();
    std::map<std::string, int> said;
    {
      auto child = start(r, {"--post-login", "real", "--crash", k.point, "--hit", std::to_string(k.hit)});
      (void)child->finish(20'000);
      ASSERT_TRUE(child->killed_itself()) << "the crash point was not reached: " << child->output();
      for (const auto& line : action_lines(child->text())) ++said[line];
      if (std::string_view(k.point) == "app_state_critical_synced") {
        EXPECT_EQ(said["push name Kim"], 1) << child->text();
        EXPECT_EQ(child->text().find("\nconnected\n"), std::string::npos) << child->text();
      }
    }
    EXPECT_TRUE(owed(r)) << "a run killed inside the sync left it done";
    int runs = 0;
    while (owed(r) && runs < 3) {
      ++runs;
      auto child = start(r, {"--post-login", "real"});
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (child->alive() && owed(r) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Stopped the moment the duty is cleared: whatever it had left to sync shows below.
      child->kill();
      EXPECT_FALSE(child->killed_itself()) << child->output();
      for (const auto& line : action_lines(child->text())) ++said[line];
    }
    ASSERT_FALSE(owed(r)) << "still owed after " << runs << " restarts";
    expect_synced(r);
    std::map<std::string, int> once;
    for (const auto& line : applied_) once[line] = 1;
    EXPECT_EQ(said, once) << "each action is applied once across the runs";
  }
  oriel_standin::kill::note("app-state kills: " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()) +
                            " ms");
}

// ---- faults over a whole first session ----

// A blob on the media hosts that yields `contact`'s pair and token: the notification
// naming it.
struct History {
  oriel_proto::HistorySyncNotification notification;
  const char* contact = nullptr;
  const char* lid = nullptr;
  std::string sha_hex() const {
    const auto& sha = *notification.file_sha256;
    return oriel_core::text::hex_lower(std::span<const std::uint8_t>(sha.data(), sha.size()));
  }
};

// The first `listen` after `pair` on a session that owes everything at once: the initial
// app-state sync (five collections, three of them paged), a stored history notification
// whose blob is on the media hosts, a second one that the account's phone sends now (so
// its row is written at accept), five texts, a group add and remove, and a contact's
// trusted-contact token. A run with its N-th store call (or write) failing, then restarts
// until nothing is owed; after every run: nothing acknowledged lost, every collection's
// LTHash the sum of its stored MAC rows (and the server's once at its version), a blob's
// yield stored whenever its row is gone, the phone's notification acknowledged only once
// it is stored or applied, a notification's effect stored once it is acked.
class ListenSessionFaultTest : public ListenAppStateKillTest {
 protected:
  static constexpr const char* kContact = "15550006001";
  static constexpr const char* kContactLid = "900000601";
  static constexpr const char* kTokenLid = "900000602";
  // The contact of the blob the phone's notification names.
  static constexpr const char* kPhoneContact = "15550006003";
  static constexpr const char* kPhoneContactLid = "900000603";
  // The rows the client keeps at most, and the largest notification it stores (encoded,
  // without its blob).
  static constexpr int kStoredRowLimit = 64;
  static constexpr std::size_t kNotificationLimit = 64 * 1024;

  // How the phone's notification meets the session: with room for its row, with 64 rows
  // stored already, or too large to store.
  enum class Delivery : std::uint8_t { Storable, FullTable, Oversize };

  static History upload_history(const char* contact, const char* lid) {
    namespace sh = oriel::standin::history;
    const auto recent = static_cast<std::uint64_t>(std::time(nullptr) - 60);
    sh::StoredMessage m;
    m.id = "OLD1";
    m.content.str(1, "a text from the history");
    m.timestamp = 1'700'000'000;
    sh::Conversation chat{oriel_binary::Jid::pn(contact).to_string(), {m}, sh::Bytes{4, 5, 6}, recent, std::nullopt};
    const auto blob = sh::Blob()
                          .conversation(chat)
                          .lid_mapping(oriel_binary::Jid::pn(contact).to_string(), std::string(lid) + "@lid")
                          .compressed();
    const auto uploaded = media_->upload_sealed(blob, oriel_core::download::MediaType::History);
    History h;
    auto& n = h.notification;
    n.sync_type = oriel_proto::HistorySyncType::RECENT;
    n.direct_path = uploaded.direct_path;
    n.media_key = uploaded.media_key;
    n.file_enc_sha256 = uploaded.file_enc_sha256;
    n.file_sha256 = uploaded.file_sha256;
    n.file_length = uploaded.file_length;
    h.contact = contact;
    h.lid = lid;
    return h;
  }

  static void SetUpTestSuite() {
    ListenAppStateKillTest::SetUpTestSuite();
    ca_ = new oriel_standin::TestCa();
    media_ = std::make_shared<oriel_standin::MediaStandIn>();
    host_ = new oriel_standin::MediaHost(*ca_, *media_);
    standin().add_service(oriel_standin::MediaStandIn::as_service(media_));
    media_->set_hosts({host_->host()});
    stored_ = upload_history(kContact, kContactLid);
    sent_ = upload_history(kPhoneContact, kPhoneContactLid);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    media_.reset();
    delete ca_;
    ca_ = nullptr;
    ListenAppStateKillTest::TearDownTestSuite();
  }

  std::vector<std::string> run_args(const Receiver& r) const override {
    auto args = ListenAppStateKillTest::run_args(r);
    args.insert(args.end(), {"--post-login", "real", "--media-ca", ca_->ca_file().string()});
    return args;
  }

  // An owed session: the receiver, the contact's phone that sent the texts and the group
  // texts, and the account's own phone that sent the history notification.
  struct Owed {
    Receiver r;
    std::string prefix;
    std::unique_ptr<Sender> contact;
    std::unique_ptr<Sender> phone;
    std::string stored_id() const { return "HIST-" + prefix; }
    std::string sent_id() const { return "HISTD-" + prefix; }
    std::vector<Sender*> senders() const { return {contact.get(), phone.get()}; }
  };

  // The owed session: the linked device with a stored history row (and with a full table,
  // 63 more of an earlier run, each confirmed, with a small inline blob) and a stale group
  // snapshot; the texts, the phone's history notification and the notifications queued at
  // the service.
  Owed owed_session(const std::string& prefix, Delivery delivery = Delivery::Storable) {
    Owed o;
    o.r = make_linked();
    o.prefix = prefix;
    o.contact = std::make_unique<Sender>(runtime(), o.r.bundle, o.r.device);
    o.phone = std::make_unique<Sender>(runtime(), o.r.bundle, o.r.device,
                                       oriel_binary::Jid::pn(oriel_standin::kill::kReceiverPn).with_device(0));
    const Receiver& r = o.r;
    auto& rt = runtime();
    auto store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open(r.db.string()));
    oriel::store::PendingHistorySync row;
    row.id = o.stored_id();
    row.notification = oriel_proto::encode(stored_.notification);
    row.accepted_at = oriel_core::time::now_secs();
    EXPECT_TRUE(rt.block_on(store->put_pending_history_sync(std::move(row))));
    if (delivery == Delivery::FullTable) {
      namespace sh = oriel::standin::history;
      for (int i = 1; i < kStoredRowLimit; ++i) {
        const auto blob = sh::Blob().conversation(sh::Pb().str(1, "1555007" + std::to_string(1000 + i) + "@s.dezuzuvu.net")).compressed();
        const auto sha = oriel_signal::crypto::sha256(blob);
        oriel_proto::HistorySyncNotification n;
        n.sync_type = oriel_proto::HistorySyncType::RECENT;
        n.file_sha256 = std::vector<std::uint8_t>(sha.begin(), sha.end());
        n.file_length = blob.size();
        oriel::store::PendingHistorySync earlier;
        earlier.id = "HISTF" + std::to_string(i) + "-" + prefix;
        earlier.notification = oriel_proto::encode(n);
        earlier.payload = blob;
        earlier.accepted_at = oriel_core::time::now_secs();
        earlier.receipt_sent = true;
        EXPECT_TRUE(rt.block_on(store->put_pending_history_sync(std::move(earlier))));
      }
    }
    const std::string stale = "{}";
    EXPECT_TRUE(rt.block_on(store->put_group_metadata(group().to_string(), {stale.begin(), stale.end()})));
    for (auto& m : oriel_standin::kill::five_messages(*o.contact, prefix)) mailbox().enqueue(r.device, m);
    {
      auto carrier = std::make_shared<oriel_proto::Message>();
      auto& pm = carrier->protocol_message.emplace();
      pm.type = oriel_proto::ProtocolMessage::Type::VALUE_5;
      auto n = sent_.notification;
      // A large field that nothing reads: the notification passes the limit without a blob.
      if (delivery == Delivery::Oversize) n.field_14 = std::string(kNotificationLimit + 1024, 'x');
      pm.history_sync_notification = std::move(n);
      mailbox().enqueue(r.device, o.phone->peer(o.sent_id(), std::move(carrier)));
    }
    for (const char* what : {"add", "remove"}) {
      auto change = oriel_binary::NodeBuilder(what)
                        .children(std::vector<oriel_binary::Node>{
                            oriel_binary::NodeBuilder("participant").attr("jid", "15550006002@s.dezuzuvu.net").build()})
                        .build();
      mailbox().enqueue(r.device, oriel_binary::NodeBuilder("notification")
                                      .attr("type", "w:gp2")
                                      .attr("id", prefix + "G-" + what)
                                      .attr("from", group().to_string())
                                      .attr("participant", oriel_binary::Jid::pn(oriel_standin::kill::kSenderPn).to_string())
                                      .attr("t", "1700000000")
                                      .children(std::vector<oriel_binary::Node>{std::move(change)})
                                      .build());
    }
    const std::vector<std::uint8_t> token{7, 7, 7};
    auto tokens = oriel_binary::NodeBuilder("tokens")
                      .children(std::vector<oriel_binary::Node>{oriel_binary::NodeBuilder("token")
                                                                    .attr("type", "trusted_contact")
                                                                    .attr("t", std::to_string(std::time(nullptr) - 60))
                                                                    .bytes(token)
                                                                    .build()})
                      .build();
    mailbox().enqueue(r.device, oriel_binary::NodeBuilder("notification")
                                    .attr("type", "privacy_token")
                                    .attr("id", prefix + "TOKEN")
                                    .attr("from", std::string(kTokenLid) + "@lid")
                                    .attr("t", "1700000000")
                                    .children(std::vector<oriel_binary::Node>{std::move(tokens)})
                                    .build());
    return o;
  }
  static const oriel_binary::Jid& group() { return oriel_standin::kill::kKillGroup; }

  SQLite::Database session(const Receiver& r) const {
    return SQLite::Database(r.db.string(), SQLite::OPEN_READONLY, kBusyMs);
  }
  int count(const Receiver& r, const std::string& sql) const { return session(r).execAndGet(sql).getInt(); }
  int history_rows(const Receiver& r) const { return count(r, "SELECT COUNT(*) FROM pending_history_syncs"); }
  bool history_row(const Receiver& r, const std::string& id) const {
    return count(r, "SELECT COUNT(*) FROM pending_history_syncs WHERE id = '" + id + "'") != 0;
  }
  bool applied_record(const Receiver& r, const std::string& id) const {
    return count(r, "SELECT COUNT(*) FROM applied_history_syncs WHERE id = '" + id + "'") != 0;
  }
  // The blob's yield is stored: its contact's token (by number or LID) and pair.
  bool yield_stored(const Receiver& r, const History& h) const {
    return count(r, std::string("SELECT COUNT(*) FROM tc_tokens WHERE jid IN ('") + h.contact + "', '" + h.lid +
                        "')") == 1 &&
           count(r, std::string("SELECT COUNT(*) FROM lid_pn_mapping WHERE lid = '") + h.lid +
                        "' AND phone_number = '" + h.contact + "'") == 1;
  }
  bool acked(const Receiver& r, const std::string& id) { return acks_of(r, "ack", id) + acks_of(r, "receipt", id) != 0; }
  // The receipts the service got for `id`, by type ("peer_msg", "hist_sync"), for a
  // failure's message.
  static std::string receipts_for(const std::string& id) {
    std::string out;
    for (std::size_t i = 0; i < standin().server().connection_count(); ++i) {
      auto connection = standin().wait_for_connection(i);
      if (!connection) continue;
      for (const auto& node : connection->nodes()) {
        if (node.tag.view() != "receipt" || oriel_standin::attr_text(node, "id") != id) continue;
        out += " " + oriel_standin::attr_text(node, "type");
      }
    }
    return out.empty() ? " none" : out;
  }
  // Nothing more is owed: the sync done, no history row left, the service holds nothing.
  bool settled(const Owed& o) { return !owed(o.r) && history_rows(o.r) == 0 && mailbox().pending(o.r.device).empty(); }
  // All done but the phone's notification, which the run of `child` applied from memory
  // and which waits at the service, unacknowledged, for its delivery at the next start.
  bool awaiting_redelivery(const Owed& o, const Child& child) {
    return mailbox().pending(o.r.device) == std::vector<std::string>{o.sent_id()} && !owed(o.r) &&
           history_rows(o.r) == 0 && applied_record(o.r, o.sent_id()) && applications(child.text(), sent_) > 0;
  }

  // What holds after every run, killed or faulted or not.
  void check_session(const Owed& o) {
    const Receiver& r = o.r;
    // Every text the service saw acknowledged is stored (the notifications are checked by
    // their effects below).
    std::set<std::string> kept_ids;
    for (const auto& e : kept(r)) kept_ids.insert(e.id);
    for (const auto& a : mailbox().acks()) {
      if (a.device != oriel_standin::Mailbox::device_key(r.device) || !a.acknowledges()) continue;
      if (o.contact->sent.contains(a.id)) {
        EXPECT_TRUE(kept_ids.contains(a.id)) << a.id << " acknowledged, not stored";
      }
    }
    auto& rt = runtime();
    auto store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open(r.db.string()));
    const std::string& account = oriel_standin::kill::kReceiverPn;
    for (const auto& name : oriel_standin::AppStateService::collection_names()) {
      SCOPED_TRACE(name);
      const auto state = rt.block_on(store->get_version(name)).value();
      oriel_appstate::lthash::Hash sum{};
      SQLite::Database db = session(r);
      SQLite::Statement q(db, "SELECT value_mac FROM app_state_mutation_macs WHERE name = ?");
      q.bind(1, name);
      std::size_t rows = 0;
      while (q.executeStep()) {
        const auto* p = static_cast<const std::uint8_t*>(q.getColumn(0).getBlob());
        oriel_appstate::lthash::apply_value_mac(sum, std::span(p, q.getColumn(0).getBytes()), false);
        ++rows;
      }
      EXPECT_EQ(state.hash, sum) << "version " << state.version << " with " << rows << " MAC rows";
      if (state.version == app_state_->version(account, name)) {
        EXPECT_EQ(state.hash, app_state_->hash(account, name));
        EXPECT_EQ(rows, app_state_->live(account, name).size());
      }
    }
    // The stored row goes only once the yield is stored (with the applied record, unless
    // writing that failed: then a resend from the phone would apply the same yield again).
    if (applied_record(r, o.stored_id()) || !history_row(r, o.stored_id())) {
      EXPECT_TRUE(yield_stored(r, stored_)) << "the stored blob's token and pair";
      auto pair = rt.block_on(store->get_lid_mapping(kContactLid));
      EXPECT_TRUE(pair && *pair) << "the stored blob's pair";
    }
    // The phone's notification is acknowledged (its message, or its "hist_sync" receipt)
    // only once it is stored, or applied; applied means its yield is stored.
    const bool sent_row = history_row(r, o.sent_id());
    const bool sent_applied = applied_record(r, o.sent_id());
    const bool sent_yield = yield_stored(r, sent_);
    if (acked(r, o.sent_id())) {
      EXPECT_TRUE(sent_row || sent_applied || sent_yield)
          << "the phone's history notification acknowledged, neither stored nor applied (" << acks_of(r, "ack", o.sent_id())
          << " acks; receipts:" << receipts_for(o.sent_id()) << ")";
    }
    if (sent_applied) {
      EXPECT_TRUE(sent_yield) << "the phone's notification recorded as applied, its yield not stored";
    }
    if (acked(r, o.prefix + "G-add") || acked(r, o.prefix + "G-remove")) {
      EXPECT_EQ(count(r, "SELECT COUNT(*) FROM group_metadata"), 0) << "a group change acked over the stale snapshot";
    }
    if (acked(r, o.prefix + "TOKEN")) {
      EXPECT_EQ(count(r, std::string("SELECT COUNT(*) FROM tc_tokens WHERE jid = '") + kTokenLid + "'"), 1)
          << "the token notification acked, its token not stored";
    }
  }

  // Once settled: every text kept once, every collection synced, the token stored, and
  // both history blobs applied (their yields stored, their rows gone, nothing pending).
  void expect_done(const Owed& o) {
    check_kept(o.r, *o.contact);
    EXPECT_EQ(kept(o.r).size(), o.contact->sent.size());
    expect_synced(o.r);
    EXPECT_EQ(count(o.r, std::string("SELECT COUNT(*) FROM tc_tokens WHERE jid = '") + kTokenLid + "'"), 1);
    EXPECT_TRUE(yield_stored(o.r, stored_)) << "the stored notification's blob";
    EXPECT_TRUE(yield_stored(o.r, sent_)) << "the phone's notification's blob";
    EXPECT_EQ(history_rows(o.r), 0);
    EXPECT_TRUE(mailbox().pending(o.r.device).empty());
  }

  // Runs until settled (or waiting for the phone's notification to come again), the child
  // gone or the limit; true when one of those came in time. With `quiet_ms`, also ends
  // (true) once the child said "faulted" and nothing moved for that long: a run may leave a
  // failed step to the next start.
  bool run_until_settled(Child& child, const Owed& o, int quiet_ms = 0) {
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto until = now() + std::chrono::seconds(20);
    auto moved = now();
    std::tuple<std::size_t, bool, int, bool> last{};
    while (now() < until) {
      const bool gone = !child.alive(), done = settled(o);
      const bool awaiting = !gone && !done && awaiting_redelivery(o, child);
      if (answer_retries(o.r, o.senders()) == 0 && (gone || done || awaiting)) {
        oriel_standin::kill::note(gone   ? "run ended: the child is gone"
                                  : done ? "run ended: settled"
                                         : "run ended: the phone's notification applied, to come again");
        return true;
      }
      const std::tuple<std::size_t, bool, int, bool> state{mailbox().acks().size(), owed(o.r), history_rows(o.r),
                                                           yield_stored(o.r, sent_)};
      if (state != last) {
        last = state;
        moved = now();
      } else if (quiet_ms > 0 && now() - moved > std::chrono::milliseconds(quiet_ms) && child.said("faulted", 0)) {
        oriel_standin::kill::note("run ended: quiet after the fault");
        return true;
      }
      (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
    }
    return false;
  }

  // Restarts `o` until settled (at most `max_runs`), the session checked after every run;
  // the runs' output appended to `out`. False, with the failure said, when still owed.
  bool restart_until_settled(const Owed& o, std::string* out = nullptr, int max_runs = 4) {
    int runs = 0;
    while (!settled(o) && runs < max_runs) {
      ++runs;
      auto child = start(o.r);
      EXPECT_TRUE(run_until_settled(*child, o)) << "restart " << runs << " hung: " << child->output();
      EXPECT_FALSE(child->killed_itself()) << child->output();
      child->kill();
      if (out) *out += child->text();
      check_session(o);
    }
    if (settled(o)) return true;
    ADD_FAILURE() << "still owed after " << runs << " restarts: owed " << owed(o.r) << ", " << history_rows(o.r)
                  << " history rows, " << mailbox().pending(o.r.device).size() << " held";
    return false;
  }

  // For N = 1, 1 + stride, ...: a fresh owed session, a run with `flag` N, then restarts
  // until settled, the session checked after every run; ends with the first run whose fault
  // was never dealt. The number of runs faulted.
  int run_session_fault_loop(const std::string& flag, int stride, int max_n) {
    const auto started = std::chrono::steady_clock::now();
    int n = 1, faulted_runs = 0;
    bool faulted = true;
    for (; n <= max_n && faulted; n += stride) {
      SCOPED_TRACE(flag + " " + std::to_string(n));
      const std::string prefix = std::string(flag == "--fail-store-nth" ? "S" : "W") + std::to_string(n) + "-";
      const Owed o = owed_session(prefix);
      {
        auto child = start(o.r, {flag, std::to_string(n)});
        EXPECT_TRUE(run_until_settled(*child, o, 1'500)) << "the faulted run hung: " << child->output();
        // A fault the start does not survive ends the process before it could say so.
        faulted = child->said("faulted", 1'000) || !child->alive();
        child->kill();
      }
      faulted_runs += faulted;
      check_session(o);
      if (!restart_until_settled(o)) break;
      expect_done(o);
      if (::testing::Test::HasFailure()) break;
    }
    oriel_standin::kill::note(flag + ": " + std::to_string(faulted_runs) + " faulted runs, stride " +
                              std::to_string(stride) + ", " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()) +
                              " ms");
    if (!::testing::Test::HasFailure()) {
      EXPECT_FALSE(faulted) << "every run up to " << max_n << " was faulted";
    }
    return faulted_runs;
  }

  // How often a run's output says the blob of `h` was applied.
  static int applications(const std::string& out, const History& h) {
    const std::string line = "history applied " + h.sha_hex() + "\n";
    int n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) ++n;
    return n;
  }

  static inline oriel_standin::TestCa* ca_ = nullptr;
  static inline std::shared_ptr<oriel_standin::MediaStandIn> media_;
  static inline oriel_standin::MediaHost* host_ = nullptr;
  // The stored notification's blob, and the phone's.
  static inline History stored_, sent_;
};

// The session makes about 160 store calls and about 20 writes, and a run with its restarts
// takes one to two seconds: the store loop samples every 9th call (ORIEL_SESSION_FAULT_STRIDE
// sets the stride, 1 takes all), the write loop takes every write.
TEST_F(ListenSessionFaultTest, EachSampledFailedStoreCallLosesNothingAndTheNextStartCompletesWhatWasOwed) {
  const int stride = static_cast<int>(oriel_standin::kill::setting("ORIEL_SESSION_FAULT_STRIDE", 9));
  EXPECT_GT(run_session_fault_loop("--fail-store-nth", stride, 5000), 0);
}

TEST_F(ListenSessionFaultTest, EachSampledFailedWriteLosesNothingAndTheNextStartCompletesWhatWasOwed) {
  const int stride = static_cast<int>(oriel_standin::kill::setting("ORIEL_SESSION_FAULT_STRIDE", 1));
  EXPECT_GT(run_session_fault_loop("--fail-write-nth", stride, 2000), 0);
}

// The phone's notification at accept, where its row cannot be written (the row's write
// fails, 64 rows are stored already: the notification is not kept and nothing downloads),
// where the count of the rows fails, or where the notification passes 64 KiB (both stored
// all the same). The first run is stopped (SIGKILL) once it settled, or while its blob's
// download stalls on the media host, after the service saw whatever that run acknowledged;
// then the host serves and `listen` restarts until nothing is owed. After every run the notification
// is acknowledged only once it is stored or applied, and in the end each blob of the
// session was applied exactly once.
TEST_F(ListenSessionFaultTest, ANotificationWhoseRowIsNotWrittenIsAcknowledgedOnlyOnceStoredOrAppliedAndAppliedOnce) {
  struct Case {
    const char* what;
    Delivery delivery;
    std::vector<std::string> fault;
    bool stored;  // the first run stores the notification and asks for its blob
  };
  const Case cases[] = {
      {"its row's write fails", Delivery::Storable,
       {"--fail-store-nth", "1", "--fail-store-op", "put_pending_history_sync"}, false},
      {"the count of the rows fails", Delivery::Storable,
       {"--fail-store-nth", "1", "--fail-store-op", "count_pending_history_syncs"}, true},
      {"64 rows are stored", Delivery::FullTable, {}, false},
      {"the notification passes 64 KiB", Delivery::Oversize, {}, true},
  };
  const auto started = std::chrono::steady_clock::now();
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Owed o = owed_session("A" + std::to_string(++k) + "-", c.delivery);
    std::string out;
    oriel_standin::MediaHost::Script stall;
    stall.kind = oriel_standin::MediaHost::Script::Kind::Stall;
    host_->set_script(stall);
    {
      auto child = start(o.r, c.fault);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      const auto downloading = [&] {
        for (const auto& target : host_->requests()) {
          if (target.find(*sent_.notification.direct_path) != std::string::npos) return true;
        }
        return false;
      };
      while (c.stored && child->alive() && !downloading() && std::chrono::steady_clock::now() < until) {
        answer_retries(o.r, o.senders());
        (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
      }
      if (c.stored) {
        EXPECT_TRUE(downloading()) << "the phone's blob was never asked for: " << child->output();
      }
      // Whatever the run acknowledges (while the blob stalls) reaches the service.
      const auto settle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.stored ? 500 : 3000);
      while (child->alive() && std::chrono::steady_clock::now() < settle_until) {
        answer_retries(o.r, o.senders());
        (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
      }
      child->kill();
      out += child->text();
    }
    host_->set_script({});
    check_session(o);
    if (!restart_until_settled(o, &out)) break;
    expect_done(o);
    EXPECT_EQ(applications(out, stored_), 1) << "the stored notification's blob";
    EXPECT_EQ(applications(out, sent_), 1) << "the phone's notification's blob";
    if (::testing::Test::HasFailure()) break;
  }
  oriel_standin::kill::note("unstorable notifications: " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()) +
                            " ms");
}

}  // namespace
}  // namespace dezuzuvu
