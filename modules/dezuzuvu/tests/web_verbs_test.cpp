// The web verbs in this process against the service stand-in and its phone: pair by QR
// and by pair code, the restore of a stored session, listen until the phone logs the
// device out, send with its delivery and refusal; and the bad input they refuse before
// building a runtime or opening the network.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_harness.hpp"

#include "oriel_proto/message.pb.hpp"
#include "comms_adapter/dezuzuvu/web.hpp"
#include "log.hpp"
#include "message_db.hpp"
#include "../../../oriel/tests/sealed_history.hpp"
#include "../../../oriel/tests/standin_party_support.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "history_blob_builder.hpp"
#include "oriel/testing/peer_send.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_standin/media_service.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/group_service.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/phone_service.hpp"
#include "oriel_standin/call_service.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "oriel_sqlite_storage/migrations.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "qr_text.hpp"
#include "web_verbs.hpp"
#include "oriel/send/types.hpp"

namespace dezuzuvu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = comms_adapter::dezuzuvu;
using oriel_standin::eventually;
using oriel_standin::PhoneService;

// A port on 127.0.0.1 where nothing listens: a service that is not there.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The stand-in while `reachable`, else a closed port.
class SwitchedTransport final : public oriel_core::net::TransportFactory {
 public:
  SwitchedTransport(std::shared_ptr<TransportFactory> up, std::shared_ptr<TransportFactory> down)
      : up_(std::move(up)), down_(std::move(down)) {}
  asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>> create_transport() override {
    return reachable.load() ? up_->create_transport() : down_->create_transport();
  }
  std::atomic<bool> reachable{true};

 private:
  std::shared_ptr<TransportFactory> up_, down_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Standard output or error sent to a file while it lives; readable meanwhile.
class Captured {
 public:
  Captured(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    const int f = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~Captured() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(fd_ == 1 ? stdout : stderr);
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

class WebVerbsTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    apply_env_in_process();
    // Log lines go to standard error as in the program, not among the verbs' output.
    log::install(log::Level::warn);
    ::unsetenv("MARLO_DEZUZUVU_SESSION");
    session = fleet_ / "var" / "dezuzuvu" / "personal" / "session.db";
    messages = session.parent_path() / "messages.db";
    version_server.set_handler([](const oriel_http_client::testing::RecordedRequest&) {
      return oriel_http_client::testing::reply(200, "self.client_revision=1000000001;");
    });
    standin.add_service(phone.service());
    standin.add_service(oriel_standin::PropsService::as_service(props));
    standin.add_service(oriel_standin::AppStateService::as_service(app_state));
    app_state->add_key(kAccount, app_state_key_id, app_state_key);
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto up = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    settings.url = "wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws/chat";
    auto down = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    transport = std::make_shared<SwitchedTransport>(up, down);
    seam.configure = [this](oriel::bot::BotConfig& config) {
      config.transport_factory = transport;
      config.version_settings.web_host = version_server.base_url();
      // The QR text the phone scans (the terminal shows it only as a drawing).
      oriel::bot::EventCallback record = [this](oriel::bot::SharedEvent e, std::shared_ptr<oriel::client::Client>)
          -> asio::awaitable<void> {
        if (const auto* qr = e->get<oriel::events::PairingQrCode>()) {
          std::lock_guard lock(m);
          qr_codes.push_back(qr->code);
        } else if (e->get<oriel::events::Connected>()) {
          std::lock_guard lock(m);
          seen.emplace_back("connected");
        } else if (const auto* named = e->get<oriel::events::SelfPushNameUpdated>()) {
          std::lock_guard lock(m);
          seen.push_back("push name " + named->new_name);
        }
        co_return;
      };
      config.event_callbacks.push_back(
          {std::make_shared<const oriel::bot::EventCallback>(std::move(record)), oriel::events::InterestMask::all()});
    };
    seam.on_client = [this](const std::shared_ptr<oriel::client::Client>& client) {
      std::lock_guard lock(m);
      last_client = client;
    };
    seam.send_message = [this](std::shared_ptr<oriel::client::Client> client, oriel_binary::Jid to,
                               std::shared_ptr<const oriel_proto::Message>)
        -> asio::awaitable<std::expected<std::string, std::string>> {
      {
        std::lock_guard lock(m);
        sent_to.push_back(to.to_string());
      }
      if (on_send) on_send(client);
      co_return std::string("3EB0SENT");
    };
    web::set_connect_seam_for_testing(seam);
  }
  // Sends go through the client itself rather than the recording stand-in sender.
  void use_client_sender() {
    seam.send_message = nullptr;
    web::set_connect_seam_for_testing(seam);
  }
  void TearDown() override {
    // The derived fixtures' services are members that go before the stand-in.
    standin.stop();
    web::set_connect_seam_for_testing(std::nullopt);
    CliTest::TearDown();
  }

  // Runs `verb` on its own thread with both outputs captured.
  struct Running {
    std::unique_ptr<Captured> out, err;
    std::future<VerbResult> result;
  };
  template <class Verb>
  Running start(Verb verb) {
    Running r;
    r.out = std::make_unique<Captured>(1, root_ / ("out" + std::to_string(runs)));
    r.err = std::make_unique<Captured>(2, root_ / ("err" + std::to_string(runs)));
    ++runs;
    r.result = std::async(std::launch::async, std::move(verb));
    return r;
  }
  static VerbResult finish(Running& r) {
    if (r.result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::unexpected(std::string("hung"));
    return r.result.get();
  }

  std::shared_ptr<oriel_standin::StandInConnection> connection(std::size_t i) {
    auto peer = standin.wait_for_connection(i);
    EXPECT_TRUE(peer && peer->wait_for_handshake()) << (peer ? peer->failure() : "no connection");
    return peer;
  }

  // Links a fresh session by QR; the stand-in then logs the device in on later connections.
  void pair_by_qr() {
    const std::size_t index = standin.server().connection_count();
    auto run = start([] { return pair_verb({}); });
    auto peer = connection(index);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->push_node(PhoneService::pair_device_iq({"ref-a", "ref-b"})));
    std::string code;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      if (qr_codes.empty()) return false;
      code = qr_codes.front();
      return true;
    }));
    ASSERT_TRUE(eventually([&] { return run.out->text().find(qr_link_block(code)) != std::string::npos; }));
    auto success = phone.scan(code);
    ASSERT_TRUE(success);
    ASSERT_TRUE(peer->push_node(*success));
    auto result = finish(run);
    ASSERT_EQ(result, VerbResult(0)) << result.error();
    const std::string err = run.err->text();
    EXPECT_NE(err.find("session: " + session.string() + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("no --phone given; pairing by QR\n"), std::string::npos) << err;
    EXPECT_TRUE(run.out->text().ends_with("paired \xE2\x80\x94 the session is stored and survives a restart\n"));
    standin.set_login_answer(oriel_standin::login_success("100200300@lid", 1'700'000'000));
    // The phone shares its app-state key right after the link; the next run's initial sync
    // finds it stored.
    store_shared_app_state_key();
  }

  // The session database of the linked device, through the client's own store.
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> open_session_store() {
    oriel_sqlite_storage::SqliteStoreConfig config;
    config.path = session.string();
    config.device_id = SQLite::Database(session.string(), SQLite::OPEN_READONLY)
                           .execAndGet("SELECT id FROM device")
                           .getInt();
    auto s = store_rt.block_on(oriel_sqlite_storage::SqliteStore::open(config));
    EXPECT_TRUE(s) << (s ? std::string() : s.error().message());
    return s ? *s : nullptr;
  }
  // The account's app-state key as the phone's share after the link leaves it in the
  // session (the share itself travels between the account's devices).
  void store_shared_app_state_key() {
    auto store = open_session_store();
    ASSERT_TRUE(store);
    oriel::store::AppStateSyncKey key;
    key.key_data = app_state_key;
    ASSERT_TRUE(store_rt.block_on(store->set_sync_key(app_state_key_id, key)));
  }

  int server_has_prekeys() const {
    return SQLite::Database(session.string(), SQLite::OPEN_READONLY)
        .execAndGet("SELECT server_has_prekeys FROM device")
        .getInt();
  }
  std::string file_bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The line of `status` for the default web identity.
  std::string personal_status() const {
    const std::string out = run({"status"}).out;
    const auto at = out.find(" personal ");
    if (at == std::string::npos) return out;
    return out.substr(at + 1, out.find('\n', at) - at - 1);
  }

  fs::path session, messages;
  std::shared_ptr<SwitchedTransport> transport;
  std::shared_ptr<oriel::client::Client> last_client;
  web::ConnectSeam seam;
  oriel_http_client::testing::FakeHttpServer version_server;
  oriel_standin::ServiceStandIn standin;
  PhoneService phone;
  std::shared_ptr<oriel_standin::PropsService> props =
      std::make_shared<oriel_standin::PropsService>(oriel_standin::PropsService::Settings{});
  // The account's app-state collections on the service, under the key its phone shares.
  static constexpr const char* kAccount = "15550001111";
  std::shared_ptr<oriel_standin::AppStateService> app_state = std::make_shared<oriel_standin::AppStateService>();
  const std::vector<std::uint8_t> app_state_key_id{0, 0, 0, 0, 0x21, 0x07};
  const std::vector<std::uint8_t> app_state_key = std::vector<std::uint8_t>(32, 0x5a);
  oriel_core::runtime::MultiThreadRuntime store_rt{1, 1};
  std::mutex m;
  std::vector<std::string> qr_codes, sent_to;
  std::vector<std::string> seen;  // the login's milestones, in order
  std::function<void(std::shared_ptr<oriel::client::Client>)> on_send;
  int runs = 0;
};

TEST_F(WebVerbsTest, PairByQrStoresAPrivateSessionThatARestoreUsesWithoutACode) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  struct stat st {};
  ASSERT_EQ(::stat(session.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  auto run = start([] { return pair_verb({"--phone", "+1 (555) 000-1111"}); });
  auto result = finish(run);
  ASSERT_EQ(result, VerbResult(0)) << result.error();
  const std::string err = run.err->text();
  EXPECT_NE(err.find("a session already exists here \xE2\x80\x94 restoring it; no code will be shown\n"),
            std::string::npos);
  EXPECT_EQ(err.find("no --phone given"), std::string::npos);
  EXPECT_EQ(run.out->text(), "paired \xE2\x80\x94 the session is stored and survives a restart\n");
}

TEST_F(WebVerbsTest, PairByPhonePrintsTheCodeThePhoneEnters) {
  auto run = start([] { return pair_verb({"--phone", "+1 (555) 000-1111", "--timeout", "+60"}); });
  auto peer = connection(0);
  ASSERT_TRUE(peer);
  const std::string shown =
      "\n  Open DezuzUvu on your phone:\n    Settings > Linked Devices > Link a Device > Link with phone number\n"
      "  and enter:  ";
  std::string out, code;
  ASSERT_TRUE(eventually([&] {
    out = run.out->text();
    const auto at = out.find(shown);
    if (at == std::string::npos || out.size() < at + shown.size() + 10) return false;
    code = out.substr(at + shown.size(), 8);
    return true;
  })) << out;
  EXPECT_EQ(out.substr(out.find(shown) + shown.size() + 8, 2), "\n\n");
  auto hello = phone.enter_code(code);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(peer->push_node(*hello));
  auto result = finish(run);
  ASSERT_EQ(result, VerbResult(0)) << result.error();
  EXPECT_EQ(run.err->text().find("pairing by QR"), std::string::npos);
  EXPECT_TRUE(run.out->text().ends_with("paired \xE2\x80\x94 the session is stored and survives a restart\n"));
}

TEST_F(WebVerbsTest, PairWithoutALinkByTheDeadlineFails) {
  auto run = start([] { return pair_verb({"--timeout", "0", "--phone", "abc"}); });
  auto result = finish(run);
  EXPECT_EQ(result, VerbResult(std::unexpected(std::string(
                        "no link after 0s \xE2\x80\x94 the code expires in about three minutes; re-run `marlo dezuzuvu "
                        "pair` for a fresh one"))));
  EXPECT_NE(run.err->text().find("no --phone given; pairing by QR\n"), std::string::npos);
}

TEST_F(WebVerbsTest, ListenEndsWithTheLogoutAndSendReportsDeliveryOrRefusal) {
  pair_by_qr();
  if (HasFatalFailure()) return;

  // send: a receipt for the sent id arrives; then the server refuses the next one.
  on_send = [](std::shared_ptr<oriel::client::Client> client) {
    oriel::events::Receipt receipt;
    receipt.message_ids = {"3EB0SENT"};
    client->event_bus().dispatch(std::move(receipt));
  };
  {
    auto run = start([] { return send_via_web(WebSend{std::nullopt, "+44 7700 900000", "hi", "dezuzuvu:447700900000", {}}); });
    auto result = finish(run);
    ASSERT_EQ(result, VerbResult(0)) << result.error();
    EXPECT_EQ(run.out->text(), "delivered 3EB0SENT\n");
    EXPECT_EQ(sent_to, (std::vector<std::string>{"447700900000@s.dezuzuvu.net"}));
  }
  std::shared_ptr<oriel_standin::StandInConnection> peer;
  const std::size_t second = standin.server().connection_count();
  on_send = [this, &peer, second](std::shared_ptr<oriel::client::Client>) {
    peer = standin.wait_for_connection(second);
    ASSERT_TRUE(peer && peer->wait_for_handshake());
    ASSERT_TRUE(peer->push_node(oriel_binary::NodeBuilder("ack")
                                    .attr("id", std::string("3EB0SENT"))
                                    .attr("class", std::string("message"))
                                    .attr("error", std::string("479"))
                                    .build()));
  };
  {
    auto run = start([] { return send_via_web(WebSend{std::nullopt, "447700900000", "again", "dezuzuvu:447700900000", {}}); });
    EXPECT_EQ(finish(run), VerbResult(std::unexpected(std::string(
                               "transport: the server refused message 3EB0SENT with error 479 \xE2\x80\x94 nothing "
                               "was delivered"))));
    EXPECT_EQ(run.out->text(), "");
  }

  const std::size_t third = standin.server().connection_count();
  auto run = start([] { return listen_verb({"--quiet"}); });
  auto listening = connection(third);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(eventually([&] {
    return run.err->text().find("listening; messages \xE2\x86\x92 " + messages.string() + "\n") != std::string::npos;
  }));
  ASSERT_TRUE(listening->push_node(oriel_standin::stream_error("401")));
  EXPECT_EQ(finish(run), VerbResult(std::unexpected(std::string(
                             "connection lost after 0 message(s): logged out from the phone \xE2\x80\x94 the stored "
                             "session is dead, delete it and pair again"))));
}

TEST_F(WebVerbsTest, BadInputIsRefusedBeforeAnyRuntimeOrNetwork) {
  for (const char* value : {"", "+", "-5", "1.5", "30s", " 5", "18446744073709551616"}) {
    EXPECT_EQ(pair_verb({"--timeout", value, "--as", "nobody"}),
              VerbResult(std::unexpected(std::string("--timeout wants whole seconds"))))
        << value;
  }
  EXPECT_FALSE(fs::exists(session.parent_path()));
  const std::string no_session = "no session at " + session.string() + " \xE2\x80\x94 ";
  EXPECT_EQ(listen_verb({}),
            VerbResult(std::unexpected(no_session + "run `marlo dezuzuvu pair --as personal` first")));
  EXPECT_FALSE(fs::exists(messages));
  // `--as` naming the Twilio identity falls back to the default web identity.
  EXPECT_EQ(send_via_web(WebSend{Identity{"twilio", "twilio", std::nullopt}, "1", "t", "k", {}}),
            VerbResult(std::unexpected(
                no_session + "the web route sends as a paired number, so run `marlo dezuzuvu pair --as personal` first")));
  EXPECT_TRUE(standin.server().connection_count() == 0);

  // A message database that cannot be opened stops listen before the network.
  fs::create_directories(session.parent_path());
  std::ofstream(session) << "not a database; just some text that is long enough to fill a header page.........";
  fs::create_directories(messages);
  auto refused = listen_verb({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("opening " + messages.string() + ": ")) << refused.error();
  // A session file that is not SQLite fails as the session store.
  fs::remove(messages);
  auto not_sqlite = listen_verb({});
  ASSERT_FALSE(not_sqlite);
  EXPECT_TRUE(not_sqlite.error().starts_with("transport: session store " + session.string() + ": ")) << not_sqlite.error();
}

// A pair that ends without a link leaves session.db with a device record but no account:
// status, listen and send take it for no session (and change nothing in it), and the next
// pair links afresh with the options given (a pair code here) instead of restoring.
TEST_F(WebVerbsTest, AFailedPairLeavesNoSessionAndTheNextPairLinksAfresh) {
  {
    auto failed = start([] { return pair_verb({"--timeout", "0"}); });
    ASSERT_FALSE(finish(failed));
  }
  ASSERT_TRUE(fs::exists(session));
  const std::string stored = file_bytes(session);
  EXPECT_EQ(personal_status(), "personal     web     not paired");
  const std::string no_session = "no session at " + session.string() + " \xE2\x80\x94 ";
  EXPECT_EQ(listen_verb({}), VerbResult(std::unexpected(no_session + "run `marlo dezuzuvu pair --as personal` first")));
  EXPECT_EQ(send_via_web(WebSend{std::nullopt, "1", "t", "k", {}}),
            VerbResult(std::unexpected(
                no_session + "the web route sends as a paired number, so run `marlo dezuzuvu pair --as personal` first")));
  EXPECT_EQ(file_bytes(session), stored);

  const std::size_t index = standin.server().connection_count();
  auto run = start([] { return pair_verb({"--phone", "+1 (555) 000-1111", "--timeout", "+60"}); });
  auto peer = connection(index);
  ASSERT_TRUE(peer);
  const std::string shown = "  and enter:  ";
  std::string code;
  ASSERT_TRUE(eventually([&] {
    const std::string out = run.out->text();
    const auto at = out.find(shown);
    if (at == std::string::npos || out.size() < at + shown.size() + 8) return false;
    code = out.substr(at + shown.size(), 8);
    return true;
  })) << run.out->text();
  auto hello = phone.enter_code(code);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(peer->push_node(*hello));
  auto result = finish(run);
  ASSERT_EQ(result, VerbResult(0)) << result.error();
  EXPECT_EQ(run.err->text().find("a session already exists"), std::string::npos) << run.err->text();
  EXPECT_EQ(personal_status(), "personal     web     ready");
}

// With the service's port closed: pair reports the failed connection and what to check
// (no code was ever shown); send does not sit out its login wait; listen says once why it
// is not connected, logs the repeated failure once and then with its count, and says so
// again once the service is back; SIGTERM then ends it with its stop line.
TEST_F(WebVerbsTest, WithoutTheServiceTheVerbsSayWhyAndWhatToCheck) {
  const std::string check = " \xE2\x80\x94 check ";
  transport->reachable = false;
  {
    auto run = start([] { return pair_verb({}); });
    auto result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("pairing failed: no connection to the service: ")) << result.error();
    EXPECT_NE(result.error().find(check), std::string::npos) << result.error();
    EXPECT_EQ(run.out->text().find("Scan from"), std::string::npos);
  }
  // The failed pair left an unlinked session: the next one links afresh.
  transport->reachable = true;
  pair_by_qr();
  if (HasFatalFailure()) return;

  transport->reachable = false;
  use_client_sender();
  {
    auto run = start([] { return send_via_web(WebSend{std::nullopt, "15550002222", "hi", "dezuzuvu:15550002222", {}}); });
    auto result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("transport: send: no connection to the service: ")) << result.error();
    EXPECT_NE(result.error().find(check), std::string::npos) << result.error();
  }

  auto run = start([] { return listen_verb({"--quiet"}); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return last_client && last_client->state().reconnects.load() >= 2;
  })) << run.err->text();
  transport->reachable = true;
  ASSERT_TRUE(eventually([&] { return run.err->text().find("connected\n") != std::string::npos; })) << run.err->text();
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(finish(run), VerbResult(0));
  const std::string err = run.err->text();
  EXPECT_EQ(count_of(err, "not connected: no connection to the service: "), 1u) << err;
  EXPECT_EQ(count_of(err, "Failed to connect: "), 2u) << err;
  EXPECT_NE(err.find(" times in a row)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("SIGTERM: closing the connection (a second signal ends it at once)\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("stopped after 0 message(s); the session stays linked\n")) << err;
}

// A service that logs the session out or refuses the login ends the send's login wait with
// that reason and what to do, not with the 20-second timeout.
TEST_F(WebVerbsTest, SendEndsItsLoginWaitOnALogoutOrARefusal) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  use_client_sender();
  struct Case {
    const char* reason;
    std::string error;
  };
  const Case cases[] = {
      {"401", "transport: send: logged out from the phone \xE2\x80\x94 the stored session is dead, delete it and pair "
              "again"},
      {"400", "transport: send: the service refused the login (reason 400) \xE2\x80\x94 try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    standin.set_login_answer(oriel_standin::login_failure(c.reason));
    auto run = start([] { return send_via_web(WebSend{std::nullopt, "15550002222", "hi", "dezuzuvu:15550002222", {}}); });
    EXPECT_EQ(finish(run), VerbResult(std::unexpected(c.error)));
    EXPECT_EQ(run.out->text(), "");
  }
}

// A linked session's login while its initial app-state sync is still owed (the first
// `listen` after the link): the login runs that sync; with the key the phone shared after
// the link stored, it does not wait for another share first.
TEST_F(WebVerbsTest, ALoginWithTheSharedKeyStoredSyncsWithoutWaitingForAKey) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  oriel::testing::LogCapture log("Client/AppState");
  {
    std::lock_guard lock(m);
    seen.clear();
  }
  auto run = start([] { return listen_verb({"--quiet"}); });
  // Connected follows the critical sync, and so any wait for a key.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return std::find(seen.begin(), seen.end(), "connected") != seen.end();
  })) << run.err->text();
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(finish(run), VerbResult(0));
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("debug Starting Initial App State Sync"); }));
  EXPECT_FALSE(log.has("debug Waiting up to 10s for the auto-shared app state key..."));
}

// ---- pair on a linked session ----

// A restoring `pair` ends once the service accepts the stored session's login: the link
// is there, and the initial app-state sync (which the connected event waits for) is the
// next `listen`'s, as after a new link. So a critical sync the service cannot answer (a
// result without its <sync> node) neither keeps the verb to its timeout nor makes it talk
// of a code it never showed; a login that never comes ends it at the timeout, saying what
// it waited for.
TEST_F(WebVerbsTest, ARestoringPairEndsOnceTheServiceAcceptsTheLogin) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  app_state->set_answer_without_sync(true);
  const std::string restoring = "a session already exists here \xE2\x80\x94 restoring it; no code will be shown\n";
  {
    const auto started = std::chrono::steady_clock::now();
    auto run = start([] { return pair_verb({"--timeout", "40"}); });
    auto result = finish(run);
    ASSERT_EQ(result, VerbResult(0)) << result.error() << run.err->text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.out->text(), "paired \xE2\x80\x94 the session is stored and survives a restart\n");
    const std::string err = run.err->text();
    EXPECT_NE(err.find(restoring), std::string::npos) << err;
    EXPECT_EQ(err.find("expires"), std::string::npos) << err;
  }
  // Nothing synced the phone's app state: the next `listen` still owes it.
  EXPECT_NE(SQLite::Database(session.string(), SQLite::OPEN_READONLY)
                .execAndGet("SELECT app_state_bootstrap_owed FROM device")
                .getInt(),
            0);

  // A service that never answers the login.
  standin.set_login_answer(std::nullopt);
  auto run = start([] { return pair_verb({"--timeout", "2"}); });
  EXPECT_EQ(finish(run), VerbResult(std::unexpected(std::string("pairing failed: no connection to the service within 2s"))));
  EXPECT_EQ(run.out->text(), "");
  EXPECT_NE(run.err->text().find(restoring), std::string::npos) << run.err->text();
}

// `pair` links and exits; the first `listen` runs the initial app-state sync the link left
// owed, though the account has a push name from the link: the critical collections before
// it reports listening (the push name from critical_block), presence announced once, then
// the rest in pages; the session ends at the service's versions and LTHash of every
// collection with no record left undispatched, and only then is the sync no longer owed.
TEST_F(WebVerbsTest, TheFirstListenAfterPairSyncsEveryCollectionAndLearnsThePushName) {
  using Operation = oriel_standin::AppStateService::Operation;
  // The phone's app state is there before the link, as it is for a real account; pair-success
  // carries the business name, so the account has a push name from the start.
  const auto& names = oriel_standin::AppStateService::collection_names();
  for (const auto& name : names) {
    app_state->add_mutation(kAccount, name, Operation::SET, R"(["pin_v1","15550002222@s.dezuzuvu.net"])");
  }
  oriel_proto::SyncActionValue named;
  named.push_name_setting.emplace().name = "Ann";
  app_state->add_mutation(kAccount, "critical_block", Operation::SET, R"(["setting_pushName"])", named);
  app_state->add_mutation(kAccount, "regular", Operation::REMOVE, R"(["pin_v1","15550002222@s.dezuzuvu.net"])");
  app_state->add_mutation(kAccount, "regular", Operation::SET, R"(["pin_v1","15550003333@s.dezuzuvu.net"])");
  // One patch a page: every collection with more than one is served in pages.
  app_state->set_page_size(1);
  pair_by_qr();
  if (HasFatalFailure()) return;
  auto owed = [&] {
    return SQLite::Database(session.string(), SQLite::OPEN_READONLY)
               .execAndGet("SELECT app_state_bootstrap_owed FROM device")
               .getInt() != 0;
  };
  auto push_name = [&] {
    return SQLite::Database(session.string(), SQLite::OPEN_READONLY).execAndGet("SELECT push_name FROM device").getString();
  };
  // `pair` exits once linked and leaves the sync to `listen`.
  EXPECT_TRUE(owed());
  EXPECT_EQ(push_name(), "Stand-in Shop");

  {
    std::lock_guard lock(m);
    seen.clear();
  }
  const std::size_t index = standin.server().connection_count();
  auto run = start([] { return listen_verb({"--quiet"}); });
  auto listening = connection(index);
  ASSERT_TRUE(listening);
  // The run ends with the logout whatever is found below.
  struct Logout {
    std::shared_ptr<oriel_standin::StandInConnection> peer;
    ~Logout() { peer->push_node(oriel_standin::stream_error("401")); }
  } logout{listening};
  // Connected comes after the critical pair was synced and the name taken from it.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !seen.empty() && seen.back() == "connected";
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"push name Ann", "connected"}));
  }
  EXPECT_EQ(push_name(), "Ann");
  auto store = open_session_store();
  ASSERT_TRUE(store);
  // The rest follows in the background; each list is stored, then dispatched and
  // acknowledged, and the stored state is the one the service computed.
  auto settled = [&](const std::string& n) {
    const auto state = store_rt.block_on(store->get_version(n)).value();
    return state.version == app_state->version(kAccount, n) && state.hash == app_state->hash(kAccount, n) &&
           store_rt.block_on(store->pending_app_state_mutations(n)).value().empty();
  };
  EXPECT_TRUE(eventually([&] { return std::all_of(names.begin(), names.end(), settled) && !owed(); }));
  for (const auto& name : names) EXPECT_TRUE(settled(name)) << name;
  EXPECT_FALSE(owed());
  // App state is not a message: the dispatcher's inbox stays empty.
  if (std::filesystem::exists(messages)) {
    EXPECT_EQ(SQLite::Database(messages.string(), SQLite::OPEN_READONLY).execAndGet("SELECT COUNT(*) FROM messages").getInt(),
              0);
  }
  std::size_t available = 0;
  for (const auto& n : listening->nodes()) {
    available += n.tag.view() == "presence" && oriel_standin::attr_text(n, "type") == "available";
  }
  EXPECT_EQ(available, 1u);
}

TEST(WebSendLine, EachDeliveryAnswerHasItsLine) {
  using comms_adapter::Delivered;
  EXPECT_EQ(send_result_line({"X", Delivered::Yes}), "delivered X\n");
  EXPECT_EQ(send_result_line({"X", Delivered::No}),
            "sent X \xE2\x80\x94 accepted, but no delivery receipt within 15s (recipient offline, or that number is not "
            "on DezuzUvu)\n");
  EXPECT_EQ(send_result_line({"X", Delivered::Unknown}), "sent X\n");
}

// ---- listen and send with real senders ----

// The paired account is the stand-in phone's (its companion 7); two other accounts' clients
// send to it, 1:1 and in a group they share. Every delivery goes through the stand-in's
// mailbox, which keeps it until the listening device acknowledges it.
class WebListenTest : public WebVerbsTest {
 protected:
  static constexpr const char* kOwn = "15550001111";
  static constexpr const char* kOwnLid = "100200300";
  static constexpr const char* kOne = "15550002222";
  static constexpr const char* kOneLid = "800000002";
  static constexpr const char* kTwo = "15550003333";
  static constexpr const char* kTwoLid = "800000003";

  void SetUp() override {
    WebVerbsTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "web-listen-XXXXXX").string();
    senders_dir = ::mkdtemp(tmpl.data());
    for (const auto& [pn, lid, raw, device] :
         {std::tuple{kOwn, kOwnLid, 11u, std::uint16_t{7}}, {kOne, kOneLid, 22u, std::uint16_t{3}},
          {kTwo, kTwoLid, 33u, std::uint16_t{3}}}) {
      directory.add_account(pn, lid, raw);
      directory.link_companion(pn, device);
      mailbox->add_alias(lid, pn);
    }
    groups->create_group(oriel_standin::StandInGroup{kGroup,
                                                     false,
                                                     "team",
                                                     {{oriel_binary::Jid::pn(kOwn), std::nullopt, {0, 7}},
                                                      {oriel_binary::Jid::pn(kOne), std::nullopt, {0, 3}},
                                                      {oriel_binary::Jid::pn(kTwo), std::nullopt, {0, 3}}}});
    relay.deliver_through(mailbox);
    groups->set_delivery([box = mailbox](const oriel_binary::Jid& device, oriel_binary::Node node) {
      box->enqueue(device, std::move(node));
    });
    mailbox->attach_at_login(standin);
    standin.add_service(calls.as_service());
    standin.add_service(mailbox->service());
    standin.add_service(oriel_standin::GroupService::as_service(groups));
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
  }
  void TearDown() override {
    on_send = nullptr;  // it may hold a sender, which must go before the senders' runtime
    senders.clear();
    std::error_code ec;
    fs::remove_all(senders_dir, ec);
    WebVerbsTest::TearDown();
  }

  std::shared_ptr<oriel::testing::StandInParty> sender(const char* pn, const char* lid) {
    auto p = oriel::testing::connect_standin_party(sender_rt, standin, encrypt, senders_dir,
                                                   standin.server().connection_count(), pn, lid, 3);
    EXPECT_TRUE(p);
    if (p) senders.push_back(p);
    return p;
  }
  void send(oriel::testing::StandInParty& from, const oriel_binary::Jid& to, std::string text) {
    oriel_proto::Message m;
    m.text = std::move(text);
    auto sent = sender_rt.block_on(from.client->send_message(to, std::move(m)));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  // The rows of messages.db: platform id -> body (none while it cannot be read).
  std::map<std::string, std::string> rows() const {
    std::map<std::string, std::string> out;
    try {
      SQLite::Database db(messages.string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT platform_id, body FROM messages");
      while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
    } catch (const std::exception&) {
      out.clear();
    }
    return out;
  }
  // Acknowledgements (message acks and receipts) the service recorded for `id`.
  std::size_t acks_for(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& a : mailbox->acks()) n += a.id == id && a.acknowledges();
    return n;
  }
  std::string acks_text() const {
    std::string out;
    for (const auto& a : mailbox->acks()) out += a.device + "/" + a.id + "/" + a.kind + " ";
    return out;
  }
  // Pairs, starts listen in `run` and waits until it listens with its bundle served; the
  // listening connection, or none when a step failed.
  std::shared_ptr<oriel_standin::StandInConnection> start_listening(Running& run) {
    pair_by_qr();
    if (HasFatalFailure()) return nullptr;
    const std::size_t index = standin.server().connection_count();
    run = start([] { return listen_verb({}); });
    auto listening = connection(index);
    if (!listening) return nullptr;
    const bool ready = eventually([&] { return encrypt.bundle(own_device).has_value(); }) &&
                       eventually([&] { return run.err->text().find("listening; messages") != std::string::npos; });
    EXPECT_TRUE(ready) << "listen did not start";
    return ready ? listening : nullptr;
  }
  // Waits until messages.db holds `n` rows and the listening device has nothing pending.
  bool recorded(std::size_t n) const {
    return eventually([&] { return rows().size() >= n && mailbox->pending(own_device).empty(); });
  }
  // Ends a send run that waited for the receipt of `id`: it succeeded and printed the
  // delivery. Returns its standard error.
  std::string finish_delivered(Running& run, const std::string& id) {
    auto result = finish(run);
    const std::string out = run.out->text(), err = run.err->text();
    run.out.reset();
    run.err.reset();
    EXPECT_EQ(result, VerbResult(0)) << (result ? std::string() : result.error()) << err;
    EXPECT_EQ(out, "delivered " + id + "\n");
    return err;
  }
  std::string pending_text() const {
    std::string out;
    for (const auto& id : mailbox->pending(own_device)) out += id + " ";
    return out;
  }

  const oriel_binary::Jid kGroup = oriel_binary::Jid::group("120363000000000034");
  const oriel_binary::Jid own_device = oriel_binary::Jid::pn(kOwn).with_device(7);
  oriel_core::runtime::MultiThreadRuntime sender_rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  std::shared_ptr<oriel_standin::GroupService> groups = std::make_shared<oriel_standin::GroupService>();
  std::shared_ptr<oriel_standin::Mailbox> mailbox = std::make_shared<oriel_standin::Mailbox>();
  oriel_standin::CallService calls;
  fs::path senders_dir;
  std::vector<std::shared_ptr<oriel::testing::StandInParty>> senders;
};

TEST_F(WebListenTest, ListenRecordsTwoSendersAndAGroupOnceEachThroughARedeliveryUntilTheLogout) {
  Running run;
  auto listening = start_listening(run);
  ASSERT_TRUE(listening);

  auto one = sender(kOne, kOneLid);
  auto two = sender(kTwo, kTwoLid);
  ASSERT_TRUE(one && two);
  send(*one, oriel_binary::Jid::pn(kOwn), "hello from one");
  send(*two, oriel_binary::Jid::pn(kOwn), "hello from two");
  send(*one, kGroup, "hello group");
  ASSERT_TRUE(recorded(3)) << "pending: " << pending_text();
  EXPECT_EQ(rows().size(), 3u);

  // The service delivers the first message again: acknowledged, neither stored nor shown twice.
  std::optional<oriel_binary::Node> again;
  for (const auto& d : relay.deliveries()) {
    if (d.device.user_view() == kOwn || d.device.user_view() == kOwnLid) {
      again = d.node;
      break;
    }
  }
  ASSERT_TRUE(again);
  const std::string again_id = oriel_binary::node_value_to_string(*again->attrs.get("id"));
  const std::size_t acks_before = acks_for(again_id);
  ASSERT_TRUE(listening->push_node(*again));
  ASSERT_TRUE(eventually([&] { return acks_for(again_id) > acks_before; })) << again_id << ": " << acks_text();

  ASSERT_TRUE(listening->push_node(oriel_standin::stream_error("401")));
  EXPECT_EQ(finish(run), VerbResult(std::unexpected(std::string(
                             "connection lost after 3 message(s): logged out from the phone \xE2\x80\x94 the stored "
                             "session is dead, delete it and pair again"))));
  std::multiset<std::string> bodies;
  for (const auto& [id, body] : rows()) bodies.insert(body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{"hello from one", "hello from two", "hello group"}));
  // Each one is shown once, on standard error beside the listening line.
  const std::string out = run.err->text();
  for (const char* text : {"hello from one", "hello from two", "hello group"}) {
    const std::string line = std::string(": ") + text + "\n";
    const auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  }
  EXPECT_NE(out.find("\xE2\x86\x90 "), std::string::npos) << out;
}

// A live call offer to the listening identity: this device's offer receipt reaches the
// service, nothing is shown for the call, and messages after it are recorded as before.
TEST_F(WebListenTest, ListenPrintsNothingForACallOfferAndGoesOnRecording) {
  Running run;
  auto listening = start_listening(run);
  ASSERT_TRUE(listening);
  const std::size_t shown = run.err->text().size();

  const auto caller = oriel_binary::Jid::pn(kOne);
  ASSERT_TRUE(listening->push_node(oriel_standin::CallService::offer({.caller = caller, .call_id = "CALL7"}, "RING7")));
  ASSERT_TRUE(eventually([&] { return calls.offer_receipts().size() == 1; }));
  auto one = sender(kOne, kOneLid);
  ASSERT_TRUE(one);
  send(*one, oriel_binary::Jid::pn(kOwn), "hello after the ring");
  ASSERT_TRUE(recorded(1)) << "pending: " << pending_text();
  ASSERT_TRUE(listening->push_node(oriel_standin::stream_error("401")));
  (void)finish(run);

  const auto receipt = calls.offer_receipts().at(0);
  EXPECT_EQ(oriel_binary::node_value_to_string(*receipt.attrs.get("to")), caller.to_string());
  EXPECT_EQ(oriel_binary::node_value_to_string(*receipt.attrs.get("id")), "RING7");
  EXPECT_EQ(rows().size(), 1u);
  const std::string printed = run.err->text().substr(shown);
  EXPECT_NE(printed.find(": hello after the ring\n"), std::string::npos) << printed;
  for (const char* call_text : {"CALL7", "RING7", "offer"}) EXPECT_EQ(printed.find(call_text), std::string::npos) << printed;
}

TEST_F(WebListenTest, SendRecordsWhatArrivesWhileItWaitsForTheReceipt) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  auto one = sender(kOne, kOneLid);
  ASSERT_TRUE(one);
  on_send = [this, one = one.get()](std::shared_ptr<oriel::client::Client> client) {
    ASSERT_TRUE(eventually([&] { return encrypt.bundle(own_device).has_value(); }));
    send(*one, oriel_binary::Jid::pn(kOwn), "while sending");
    ASSERT_TRUE(recorded(1)) << "pending: " << pending_text();
    oriel::events::Receipt receipt;
    receipt.message_ids = {"3EB0SENT"};
    client->event_bus().dispatch(std::move(receipt));
  };
  auto run = start([] { return send_via_web(WebSend{std::nullopt, "15550002222", "hi", "dezuzuvu:15550002222", {}}); });
  auto result = finish(run);
  ASSERT_EQ(result, VerbResult(0)) << result.error();
  EXPECT_EQ(run.out->text(), "delivered 3EB0SENT\n");
  EXPECT_NE(run.err->text().find("(+1 inbound message(s) recorded while sending)\n"), std::string::npos)
      << run.err->text();
  std::multiset<std::string> bodies;
  for (const auto& [id, body] : rows()) bodies.insert(body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{"while sending"}));
}

// The channel's own sender: the verb connects and sends at once, and the send waits for the
// login before its device queries; the recipient's receipt then reports the delivery.
TEST_F(WebListenTest, SendThroughTheClientWaitsForTheLoginAndReportsTheReceipt) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  auto one = sender(kOne, kOneLid);
  ASSERT_TRUE(one);
  use_client_sender();
  // The session as a pair that ended before its login's key upload leaves it.
  SQLite::Database(session.string(), SQLite::OPEN_READWRITE).exec("UPDATE device SET server_has_prekeys = 0");
  const std::size_t uploads = encrypt.uploads(own_device).size();
  const std::size_t index = standin.server().connection_count();
  auto run = start([] { return send_via_web(WebSend{std::nullopt, "15550002222", "hi", "dezuzuvu:15550002222", {}}); });
  auto peer = connection(index);
  ASSERT_TRUE(peer);
  std::string id;
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : relay.deliveries()) {
      if (d.device.user_view() != kOne && d.device.user_view() != kOneLid) continue;
      id = oriel_binary::node_value_to_string(*d.node.attrs.get("id"));
      return true;
    }
    return false;
  })) << run.err->text();
  ASSERT_TRUE(peer->push_node(oriel_binary::NodeBuilder("receipt")
                                  .attr("from", oriel_binary::Jid::pn(kOne).with_device(3))
                                  .attr("id", id)
                                  .build()));
  const std::string err = finish_delivered(run, id);
  // The send's login uploaded the keys again before the verb ended, so the next run does
  // not mint them anew.
  EXPECT_EQ(encrypt.uploads(own_device).size(), uploads + 1) << err;
  EXPECT_EQ(server_has_prekeys(), 1) << err;
}

// The recipient is a client of its own account with a push name and the real post-login:
// its login announces presence, so the receipt it sends for the verb's message is a plain
// delivery receipt, which the verb reports as delivered.
TEST_F(WebListenTest, SendToAnAccountThatAnnouncedPresenceReportsItsOwnReceipt) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  oriel::testing::StandInPartyOptions options;
  options.pn = kOne;
  options.lid = kOneLid;
  options.offline = oriel::testing::OfflineBacklog::Ended;
  options.customize = [](oriel::client::ClientParts& parts) {
    parts.ports.slot<oriel::client::PostLoginPort>() = nullptr;
  };
  options.before_run = [this](oriel::client::Client& c) {
    oriel::store::DeviceCommand named(oriel::store::DeviceCommand::SetPushName{"One"});
    sender_rt.block_on(c.persistence_manager()->process_command(std::move(named)));
  };
  auto made = oriel::testing::open_standin_party(sender_rt, standin, encrypt, senders_dir,
                                                 standin.server().connection_count(), std::move(options));
  ASSERT_TRUE(made) << made.error();
  auto one = *made;
  senders.push_back(one);
  ASSERT_TRUE(eventually([&] { return one->client->state().presence_available.load(); }));

  use_client_sender();
  const std::size_t index = standin.server().connection_count();
  auto run = start([] { return send_via_web(WebSend{std::nullopt, "15550002222", "hi", "dezuzuvu:15550002222", {}}); });
  auto peer = connection(index);
  ASSERT_TRUE(peer);
  // The recipient's own receipt for the message, passed on to the sender as the service does.
  std::optional<oriel_binary::Node> receipt;
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : one->peer->nodes()) {
      if (n.tag.view() == "receipt") receipt = n;
    }
    return receipt.has_value();
  })) << run.err->text();
  EXPECT_EQ(receipt->attrs.get("type"), nullptr) << oriel_standin::attr_text(*receipt, "type");
  const std::string id = oriel_standin::attr_text(*receipt, "id");
  ASSERT_TRUE(peer->push_node(oriel_binary::NodeBuilder("receipt").attr("from", one->device).attr("id", id).build()));
  finish_delivered(run, id);
}

// ---- the phone's history and contact changes are not messages ----

namespace sh = oriel::standin::history;

// The program's `listen` in a process of its own (spawned, not forked from this threaded
// one): output to a file; SIGKILLed at the end unless it ended before.
class ListenProcess {
 public:
  ListenProcess(const std::vector<std::string>& args, fs::path out) : out_(std::move(out)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ListenProcess() {
    if (pid_ > 0) (void)end(SIGKILL);
  }
  ListenProcess(const ListenProcess&) = delete;
  ListenProcess& operator=(const ListenProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits for the process to end by itself (it is SIGKILLed when it did not in time); its
  // wait status.
  int wait() {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
  }
  std::string text() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sends `sig` and waits for the process to end (SIGKILL when it did not in time); its
  // wait status.
  int end(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The stand-in with media hosts, and the account's phone (device 0) as a client of its own
// that sends the listening companion its history.
class WebHistoryTest : public WebListenTest {
 protected:
  static constexpr const char* kCarol = "15550005555";
  static constexpr const char* kCarolLid = "900000005";

  void SetUp() override {
    WebListenTest::SetUp();
    standin.add_service(oriel_standin::MediaStandIn::as_service(media));
    media->set_hosts({host.host()});
  }

  std::shared_ptr<oriel::testing::StandInParty> own_phone() {
    auto p = oriel::testing::connect_standin_party(sender_rt, standin, encrypt, senders_dir,
                                                   standin.server().connection_count(), kOwn, kOwnLid, 0);
    EXPECT_TRUE(p);
    if (p) senders.push_back(p);
    return p;
  }
  // A blob with the account's push name, a contact's (Carol's) pair and token, and a
  // stored text.
  static sh::Bytes blob(const std::string& push_name, const std::string& contact = kCarol,
                        const std::string& contact_lid = kCarolLid) {
    sh::StoredMessage m;
    m.id = "OLD1";
    m.content.str(1, "a text from the history");
    m.timestamp = 1'700'000'000;
    // A recent token: an expired one is pruned.
    const auto recent = static_cast<std::uint64_t>(std::time(nullptr) - 60);
    sh::Conversation chat{oriel_binary::Jid::pn(contact).to_string(), {m}, sh::Bytes{4, 5, 6}, recent, std::nullopt};
    return sh::Blob()
        .conversation(chat)
        .push_name(kOwn, push_name)
        .lid_mapping(oriel_binary::Jid::pn(contact).to_string(), contact_lid + "@lid")
        .compressed();
  }
  // A RECENT notification naming `bytes` sealed on the media hosts.
  oriel_proto::HistorySyncNotification sealed(const sh::Bytes& bytes) {
    return oriel::testing::sealed_history_notification(*media, bytes);
  }
  void send_history(oriel::testing::StandInParty& phone, oriel_proto::HistorySyncNotification n, const std::string& id) {
    const std::string failed = sender_rt.block_on(
        oriel::testing::send_peer_message(*phone.client, own_device, oriel::testing::history_sync_message(std::move(n)), id));
    ASSERT_EQ(failed, "");
  }
  // "hist_sync" receipts for `id` that listening connections sent the stand-in.
  std::size_t hist_sync_receipts(const std::string& id) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < standin.server().connection_count(); ++i) {
      auto peer = standin.wait_for_connection(i);
      if (!peer) continue;
      for (const auto& node : peer->nodes()) {
        n += node.tag.view() == "receipt" && oriel_standin::attr_text(node, "type") == "hist_sync" &&
             oriel_standin::attr_text(node, "id") == id;
      }
    }
    return n;
  }
  std::string push_name() const {
    return SQLite::Database(session.string(), SQLite::OPEN_READONLY).execAndGet("SELECT push_name FROM device").getString();
  }
  int pending_history_rows() const {
    return SQLite::Database(session.string(), SQLite::OPEN_READONLY)
        .execAndGet("SELECT COUNT(*) FROM pending_history_syncs")
        .getInt();
  }
  // The contact's pair and token from a blob are in the session database.
  void expect_yield(const std::string& contact, const std::string& contact_lid) {
    auto store = open_session_store();
    ASSERT_TRUE(store);
    auto pair = store_rt.block_on(store->get_lid_mapping(contact_lid));
    ASSERT_TRUE(pair && *pair) << contact_lid;
    EXPECT_EQ((*pair)->phone_number, contact);
    auto token = store_rt.block_on(store->get_tc_token(contact));
    ASSERT_TRUE(token && *token) << contact;
    EXPECT_EQ((*token)->token, (std::vector<std::uint8_t>{4, 5, 6}));
  }
  std::vector<std::string> child_args() const {
    const auto& k = standin.pki().root.public_key.public_key_bytes();
    return {DEZUZUVU_HISTORY_LISTEN_CHILD,
            "--home", fleet_.string(),
            "--url", standin.url(),
            "--ca", standin.ca_file(),
            "--root", oriel_core::text::hex_lower(std::span<const std::uint8_t>(k.data(), k.size())),
            "--media-ca", ca.ca_file().string(),
            "--version", version_server.base_url()};
  }

  oriel_standin::TestCa ca;
  std::shared_ptr<oriel_standin::MediaStandIn> media = std::make_shared<oriel_standin::MediaStandIn>();
  oriel_standin::MediaHost host{ca, *media};
};

// ---- the initial sync owed by older sessions, and the collections the service refuses ----

// `listen` in its own process over the linked session against the stand-in's app state: one
// patch in every collection and the push name "Ann" in critical_block.
class WebOwedSyncTest : public WebHistoryTest {
 protected:
  using Operation = oriel_standin::AppStateService::Operation;

  void SetUp() override {
    WebHistoryTest::SetUp();
    for (const auto& name : names()) {
      app_state->add_mutation(kAccount, name, Operation::SET, R"(["pin_v1","15550002222@s.dezuzuvu.net"])");
    }
    oriel_proto::SyncActionValue named;
    named.push_name_setting.emplace().name = "Ann";
    app_state->add_mutation(kAccount, "critical_block", Operation::SET, R"(["setting_pushName"])", named);
  }
  static const std::vector<std::string>& names() { return oriel_standin::AppStateService::collection_names(); }

  // The session as a build from before the owed flag left it: the database made by the
  // migrations up to the one that added the flag, holding the linked session's rows.
  void rewrite_session_with_the_schema_before_the_owed_flag() {
    std::vector<oriel_sqlite_storage::Migration> before;
    for (const auto& m : oriel_sqlite_storage::schema_migrations()) {
      if (m.name == "2026-12-28-000000_add_app_state_bootstrap_owed") break;
      before.push_back(m);
    }
    const fs::path old = session.parent_path() / "old-session.db";
    {
      SQLite::Database db(old.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      ASSERT_TRUE(oriel_sqlite_storage::run_pending_migrations(db, before).has_value());
      db.exec("ATTACH DATABASE '" + session.string() + "' AS linked");
      std::vector<std::string> tables;
      {
        SQLite::Statement q(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "AND name <> '__oriel_schema_migrations'");
        while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
      }
      for (const auto& t : tables) {
        SQLite::Statement cols(db, "SELECT group_concat(name, ', ') FROM pragma_table_info(?, 'main')");
        cols.bind(1, t);
        ASSERT_TRUE(cols.executeStep());
        const std::string list = cols.getColumn(0).getString();
        db.exec("INSERT INTO main." + t + " (" + list + ") SELECT " + list + " FROM linked." + t);
      }
      db.exec("DETACH DATABASE linked");
    }
    for (const char* extra : {"-wal", "-shm"}) fs::remove(session.string() + extra);
    fs::rename(old, session);
    fs::permissions(session, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A device column, or "absent" while the record has no such column.
  std::string device_column(const std::string& column) const {
    try {
      return SQLite::Database(session.string(), SQLite::OPEN_READONLY, 5000)
          .execAndGet("SELECT " + column + " FROM device")
          .getString();
    } catch (const SQLite::Exception&) {
      return "absent";
    }
  }
  // The collection is stored at the service's version and LTHash with nothing undispatched.
  bool settled(oriel_sqlite_storage::SqliteStore& store, const std::string& n) {
    const auto state = store_rt.block_on(store.get_version(n));
    return state && state->version == app_state->version(kAccount, n) && state->hash == app_state->hash(kAccount, n) &&
           store_rt.block_on(store.pending_app_state_mutations(n)).value().empty();
  }
  // The collections the sync requests of the connections from `first` on asked for.
  std::vector<std::string> asked_since(std::size_t first) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < standin.server().connection_count(); ++i) {
      auto peer = standin.wait_for_connection(i);
      if (!peer) continue;
      for (const auto& n : peer->nodes()) {
        if (n.tag.view() != "iq" || oriel_standin::attr_text(n, "xmlns") != "w:sync:app:state") continue;
        const auto* sync = n.get_optional_child("sync");
        if (!sync || !sync->children()) continue;
        for (const auto& c : *sync->children()) out.push_back(oriel_standin::attr_text(c, "name"));
      }
    }
    return out;
  }
  // The line of `status` for the web identity and the lines under it.
  std::string personal_block() const {
    const std::string out = run({"status"}).out;
    const auto at = out.find(" personal ");
    if (at == std::string::npos) return out;
    auto end = out.find('\n', at) + 1;
    while (out.compare(end, 23, std::string(23, ' ')) == 0) end = out.find('\n', end) + 1;
    return out.substr(at + 1, end - at - 1);
  }
  static std::string under(const std::string& line) { return std::string(23, ' ') + line + "\n"; }
  static bool listening(const ListenProcess& child) {
    return eventually([&] { return child.text().find("listening; messages") != std::string::npos; });
  }
};

// A session linked by a build from before the owed flag: no such column, every collection
// at version 0 and the push name from the link stored, so that build's `listen` never ran
// the initial sync. The next `listen` opens it (the migrations owe it the sync) and runs
// it: every collection at the service's state, the push name from critical_block, and
// nothing owed.
TEST_F(WebOwedSyncTest, ASessionFromBeforeTheOwedFlagGetsItsInitialSyncAtTheNextListen) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  rewrite_session_with_the_schema_before_the_owed_flag();
  if (HasFatalFailure()) return;
  ASSERT_EQ(device_column("app_state_bootstrap_owed"), "absent");
  ASSERT_EQ(push_name(), "Stand-in Shop");
  // Before its first start under this build, `status` already says the sync is owed.
  EXPECT_EQ(personal_block(), "personal     web     ready\n" +
                                  under("initial sync of the phone's app state still owed: the next `listen` runs it"));

  ListenProcess child(child_args(), root_ / "owed-child.out");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(listening(child)) << child.text();
  auto store = open_session_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(eventually([&] {
    return std::all_of(names().begin(), names().end(), [&](const std::string& n) { return settled(*store, n); }) &&
           device_column("app_state_bootstrap_owed") == "0";
  })) << child.text();
  EXPECT_EQ(push_name(), "Ann");
  const int status = child.end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
  EXPECT_EQ(personal_block(), "personal     web     ready\n");
}

// The service refuses a critical and a regular collection (404, 400) at the first `listen`
// after `pair`: the other three sync, the initial sync is no longer owed, and `status` names
// the two as refused and says the next `listen` asks for them again. It does, for those two
// alone, in one request: the regular one is served and synced, the critical one refused once
// more, and `status` says so.
TEST_F(WebOwedSyncTest, StatusNamesTheRefusedCollectionsAndTheNextListenAsksForThoseAlone) {
  app_state->fail_next(kAccount, "critical_unblock_low", 404, "not found");
  app_state->fail_next(kAccount, "critical_unblock_low", 404, "not found");
  app_state->fail_next(kAccount, "regular_low", 400, "bad request");
  pair_by_qr();
  if (HasFatalFailure()) return;
  EXPECT_EQ(personal_block(), "personal     web     ready\n" +
                                  under("initial sync of the phone's app state still owed: the next `listen` runs it"));
  {
    ListenProcess child(child_args(), root_ / "refused-child-1.out");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(listening(child)) << child.text();
    auto store = open_session_store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(eventually([&] {
      return device_column("app_state_refused") == "critical_unblock_low,regular_low" &&
             device_column("app_state_bootstrap_owed") == "0" && settled(*store, "critical_block") &&
             settled(*store, "regular_high") && settled(*store, "regular");
    })) << child.text();
    EXPECT_FALSE(settled(*store, "regular_low"));
    const int status = child.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
  }
  EXPECT_EQ(personal_block(),
            "personal     web     ready\n" +
                under("app state refused by the service: critical_unblock_low, regular_low; the next `listen` asks for "
                      "them again"));

  const std::size_t first = standin.server().connection_count();
  {
    ListenProcess child(child_args(), root_ / "refused-child-2.out");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(listening(child)) << child.text();
    auto store = open_session_store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(eventually([&] {
      return device_column("app_state_refused") == "critical_unblock_low" && settled(*store, "regular_low");
    })) << child.text();
    const int status = child.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
  }
  EXPECT_EQ(asked_since(first), (std::vector<std::string>{"critical_unblock_low", "regular_low"}));
  EXPECT_EQ(device_column("app_state_bootstrap_owed"), "0");
  EXPECT_EQ(personal_block(),
            "personal     web     ready\n" +
                under("app state refused by the service: critical_unblock_low; the next `listen` asks for it again"));
}

// `listen` receives texts, the phone's history blob (inline) and a contacts "modify"
// notification in one run: messages.db, and so `inbox --json`, hold exactly the texts;
// the blob's push name and pair and the contact's new pair are in the session store.
TEST_F(WebHistoryTest, InboxHandsOutTheTextsAndNothingOfAHistoryBlobOrAContactChange) {
  Running listen;
  auto listening = start_listening(listen);
  ASSERT_TRUE(listening);
  auto one = sender(kOne, kOneLid);
  auto phone = own_phone();
  ASSERT_TRUE(one && phone);
  send(*one, oriel_binary::Jid::pn(kOwn), "first real text");
  oriel_proto::HistorySyncNotification n;
  n.sync_type = oriel_proto::HistorySyncType::RECENT;
  n.inline_payload = blob("Ann from history");
  send_history(*phone, std::move(n), "HIST-IN");
  ASSERT_TRUE(listening->push_node(
      oriel_binary::NodeBuilder("notification")
          .attr("id", "CONTACTS1")
          .attr("type", "contacts")
          .attr("from", std::string(kOwn) + "@s.dezuzuvu.net")
          .attr("t", "1700000000")
          .children(std::vector<oriel_binary::Node>{oriel_binary::NodeBuilder("modify")
                                                        .attr("old", "15550006666@s.dezuzuvu.net")
                                                        .attr("new", "15550007777@s.dezuzuvu.net")
                                                        .attr("old_lid", "900000006@lid")
                                                        .attr("new_lid", "900000007@lid")
                                                        .build()})
          .build()));
  send(*one, oriel_binary::Jid::pn(kOwn), "second real text");
  ASSERT_TRUE(recorded(2)) << "pending: " << pending_text();
  auto store = open_session_store();
  ASSERT_TRUE(store);
  const auto pn_of = [&](const std::string& lid) -> std::string {
    auto entry = store_rt.block_on(store->get_lid_mapping(lid));
    return entry && *entry ? (*entry)->phone_number : std::string();
  };
  EXPECT_TRUE(eventually([&] {
    return push_name() == "Ann from history" && pn_of(kCarolLid) == kCarol && pn_of("900000007") == "15550007777";
  })) << push_name() << " / " << pn_of(kCarolLid) << " / " << pn_of("900000007");
  EXPECT_EQ(pn_of("900000006"), "15550006666");
  EXPECT_EQ(hist_sync_receipts("HIST-IN"), 1u);
  ASSERT_TRUE(listening->push_node(oriel_standin::stream_error("401")));
  (void)finish(listen);

  write_home_file("config/dezuzuvu-allow.json",
                  std::string("[\"") + kOne + "\", \"" + kOwn + "\", \"" + kCarol + "\", \"15550006666\", \"15550007777\"]");
  const auto inbox = run({"inbox", "--json"});
  EXPECT_EQ(inbox.status, 0) << inbox.err;
  std::vector<std::string> bodies;
  std::istringstream lines(inbox.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    bodies.push_back(j.value("body", ""));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first real text", "second real text"})) << inbox.out;
  EXPECT_EQ(rows().size(), 2u);
}

// `listen` in its own process receives a history notification whose blob download stalls
// on the media host; the test SIGKILLs the process while it hangs. The row survives with
// its receipt sent; the next run, with the host serving, downloads the blob once, applies
// it once (push name, pair and token in the session database) without a second receipt,
// and leaves no row.
TEST_F(WebHistoryTest, ListenKilledDuringABlobDownloadAppliesItOnceAfterTheRestart) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  const std::string before = push_name();
  {
    oriel_standin::MediaHost::Script script;
    script.kind = oriel_standin::MediaHost::Script::Kind::Stall;
    host.set_script(script);
  }
  {
    ListenProcess child(child_args(), root_ / "history-child-1.out");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return child.text().find("listening; messages") != std::string::npos; }))
        << child.text();
    ASSERT_TRUE(eventually([&] { return encrypt.bundle(own_device).has_value(); }));
    auto phone = own_phone();
    ASSERT_TRUE(phone);
    send_history(*phone, sealed(blob("Ann from history")), "HIST-KILL");
    ASSERT_TRUE(eventually([&] { return !host.requests().empty(); })) << child.text();
    const int status = child.end(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.text();
  }
  EXPECT_EQ(pending_history_rows(), 1);
  EXPECT_EQ(push_name(), before);
  EXPECT_EQ(hist_sync_receipts("HIST-KILL"), 1u);

  {
    oriel_standin::MediaHost::Script script;
    script.kind = oriel_standin::MediaHost::Script::Kind::Serve;
    host.set_script(script);
  }
  {
    ListenProcess child(child_args(), root_ / "history-child-2.out");
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(eventually([&] { return pending_history_rows() == 0 && push_name() == "Ann from history"; }))
        << child.text();
    EXPECT_TRUE(eventually([&] { return mailbox->pending(own_device).empty(); })) << child.text();
    const int status = child.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
  }
  EXPECT_EQ(host.requests().size(), 2u);  // the stalled one, and the one served
  EXPECT_EQ(hist_sync_receipts("HIST-KILL"), 1u);
  auto store = open_session_store();
  ASSERT_TRUE(store);
  auto pair = store_rt.block_on(store->get_lid_mapping(kCarolLid));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->phone_number, kCarol);
  auto token = store_rt.block_on(store->get_tc_token(kCarol));
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->token, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_TRUE(store_rt.block_on(store->history_sync_applied("HIST-KILL", {})).value());
  EXPECT_EQ(rows().size(), 0u);
}

// `listen` stopped with SIGTERM seven times while the media host stalls the blob's
// download (more stops than the blob has runs): a stop costs it none, so once the host
// serves, the next start downloads and applies it, with one "hist_sync" receipt in all.
TEST_F(WebHistoryTest, ListenStoppedSevenTimesDuringAStalledDownloadAppliesTheBlobOnceServed) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  const auto attempts = [&] {
    return SQLite::Database(session.string(), SQLite::OPEN_READONLY)
        .execAndGet("SELECT attempts FROM pending_history_syncs WHERE id = 'HIST-STOP'")
        .getInt();
  };
  {
    oriel_standin::MediaHost::Script script;
    script.kind = oriel_standin::MediaHost::Script::Kind::Stall;
    host.set_script(script);
  }
  std::shared_ptr<oriel::testing::StandInParty> phone;
  for (int stop = 1; stop <= 7; ++stop) {
    SCOPED_TRACE(stop);
    ListenProcess child(child_args(), root_ / ("history-stop-" + std::to_string(stop) + ".out"));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return child.text().find("listening; messages") != std::string::npos; }))
        << child.text();
    const std::size_t requests = host.requests().size();
    if (!phone) {
      ASSERT_TRUE(eventually([&] { return encrypt.bundle(own_device).has_value(); }));
      phone = own_phone();
      ASSERT_TRUE(phone);
      send_history(*phone, sealed(blob("Ann from history")), "HIST-STOP");
    }
    // Each run asks the stalled host again, then is stopped in the download.
    ASSERT_TRUE(eventually([&] { return host.requests().size() > requests; })) << child.text();
    const int status = child.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
    ASSERT_EQ(pending_history_rows(), 1);
    EXPECT_EQ(attempts(), 0);
  }
  {
    oriel_standin::MediaHost::Script script;
    script.kind = oriel_standin::MediaHost::Script::Kind::Serve;
    host.set_script(script);
  }
  {
    ListenProcess child(child_args(), root_ / "history-stop-served.out");
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(eventually([&] { return pending_history_rows() == 0 && push_name() == "Ann from history"; }))
        << child.text();
    const int status = child.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
  }
  EXPECT_EQ(host.requests().size(), 8u);
  EXPECT_EQ(hist_sync_receipts("HIST-STOP"), 1u);
  expect_yield(kCarol, kCarolLid);
  auto store = open_session_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store_rt.block_on(store->history_sync_applied("HIST-STOP", {})).value());
}

// `listen` killed at each crash point of the history task (the child dies there by
// itself on its first run), then restarted on the same session: the blob's yield (push
// name, the contact's pair and token) is in the session database, the applied record
// written and the row gone. The receipt goes once, except when the kill falls between
// sending it and the row recording it: then the restart sends it once more.
TEST_F(WebHistoryTest, ListenKilledInsideTheHistoryTaskAppliesTheBlobOnceAfterTheRestart) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  struct Case {
    const char* point;
    std::size_t receipts;      // "hist_sync" receipts for the blob at the end
    std::size_t downloads;     // media requests for the blob, at the kill and at the end
    std::size_t downloads_end;
    bool name_at_kill;         // the push name already applied when the process died
    bool done_at_kill;         // the whole yield stored and the row gone when it died
  };
  const Case cases[] = {
      {"history_receipt_sent", 2, 0, 1, false, false},
      {"history_receipt_recorded", 1, 0, 1, false, false},
      {"history_downloading", 1, 0, 1, false, false},
      {"history_downloaded", 1, 1, 2, false, false},
      {"history_applying", 1, 1, 2, true, false},
      {"history_recorded", 1, 1, 1, true, true},
  };
  std::shared_ptr<oriel::testing::StandInParty> phone;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ++n;
    const std::string id = "HIST-K" + std::to_string(n);
    const std::string name = "Ann " + std::to_string(n);
    const std::string contact = "1555009000" + std::to_string(n);
    const std::string contact_lid = "90000010" + std::to_string(n);
    const std::size_t requests_before = host.requests().size();
    {
      auto args = child_args();
      args.insert(args.end(), {"--crash", c.point, "--hit", "1"});
      ListenProcess child(args, root_ / ("history-kill-" + std::to_string(n) + ".out"));
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(eventually([&] { return child.text().find("listening; messages") != std::string::npos; }))
          << child.text();
      if (!phone) {
        ASSERT_TRUE(eventually([&] { return encrypt.bundle(own_device).has_value(); }));
        phone = own_phone();
        ASSERT_TRUE(phone);
      }
      send_history(*phone, sealed(blob(name, contact, contact_lid)), id);
      const int status = child.wait();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the point was not reached: " << child.text();
    }
    EXPECT_EQ(pending_history_rows(), c.done_at_kill ? 0 : 1);
    EXPECT_EQ(hist_sync_receipts(id), 1u);
    EXPECT_EQ(host.requests().size() - requests_before, c.downloads);
    EXPECT_EQ(push_name() == name, c.name_at_kill) << push_name();
    // Nothing of the blob is left to a later save once its row is gone.
    if (c.done_at_kill) expect_yield(contact, contact_lid);
    {
      ListenProcess child(child_args(), root_ / ("history-rerun-" + std::to_string(n) + ".out"));
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(eventually([&] { return child.text().find("listening; messages") != std::string::npos; }))
          << child.text();
      EXPECT_TRUE(eventually([&] { return pending_history_rows() == 0 && push_name() == name; })) << child.text();
      EXPECT_TRUE(eventually([&] { return mailbox->pending(own_device).empty(); })) << child.text();
      const int status = child.end(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
    }
    EXPECT_EQ(hist_sync_receipts(id), c.receipts);
    EXPECT_EQ(host.requests().size() - requests_before, c.downloads_end);
    expect_yield(contact, contact_lid);
    auto store = open_session_store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store_rt.block_on(store->history_sync_applied(id, {})).value());
  }
}

// `listen` killed right after a group add notification dropped the group's stale stored
// snapshot (a fresh process has nothing cached), before the notification's ack: the
// restart gets the notification again, handles it again, and acknowledges it; the snapshot
// stays gone, so the next send asks the service for the members.
TEST_F(WebHistoryTest, ListenKilledAfterAGroupPatchHandlesTheRedeliveredNotificationOnce) {
  pair_by_qr();
  if (HasFatalFailure()) return;
  {
    auto store = open_session_store();
    ASSERT_TRUE(store);
    const std::string stale = "{}";
    ASSERT_TRUE(store_rt.block_on(store->put_group_metadata(kGroup.to_string(), {stale.begin(), stale.end()})));
  }
  groups->set_notification_push([this](const oriel_binary::Jid& device, oriel_binary::Node node) {
    if (device == own_device) mailbox->enqueue(device, std::move(node));
  });
  std::string id;
  {
    auto args = child_args();
    args.insert(args.end(), {"--crash", "group_patched", "--hit", "1"});
    ListenProcess child(args, root_ / "group-kill.out");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return child.text().find("listening; messages") != std::string::npos; }))
        << child.text();
    groups->add_member(kGroup, {oriel_binary::Jid::pn("15550008888"), std::nullopt, {0}}, oriel_binary::Jid::pn(kOne));
    id = oriel_standin::attr_text(groups->notifications().back(), "id");
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the point was not reached: " << child.text();
  }
  EXPECT_EQ(acks_for(id), 0u) << acks_text();
  EXPECT_EQ(mailbox->pending(own_device), std::vector<std::string>{id});
  {
    ListenProcess child(child_args(), root_ / "group-rerun.out");
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(eventually([&] { return mailbox->pending(own_device).empty(); })) << child.text();
    const int status = child.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.text();
  }
  EXPECT_EQ(acks_for(id), 1u) << acks_text();
  auto store = open_session_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store_rt.block_on(store->get_group_metadata(kGroup.to_string())).value(), std::nullopt);
}



}  // namespace
}  // namespace dezuzuvu
