// (c) The web route's send, end to end against the service stand-in: the whole verb (its
// runtime, the session store, connect, login, the send, the wait for the recipient's
// delivery receipt, the graceful close) until it prints "delivered {id}", beside a client's
// bare connect, login and disconnect on the same session database.
//
// The session is a linked device record written once. The recipient's phone and the own
// phone are clients that uploaded their keys, so the sender encrypts to real sessions; the
// stand-in relays the message and answers it with the recipient's delivery receipt.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../../../oriel/tests/standin_party_support.hpp"
#include "comms_adapter/dezuzuvu/web.hpp"
#include "log.hpp"
#include "oriel/client/client.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/time.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "web_verbs.hpp"
#include "oriel/testing/fake_ports.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = comms_adapter::dezuzuvu;
using oriel_binary::Jid;
using oriel_binary::Node;

constexpr const char* kOwn = "15550001111";
constexpr const char* kOwnLid = "100200300";
constexpr std::uint16_t kOwnDevice = 7;
constexpr const char* kPeer = "15550002222";
constexpr const char* kPeerLid = "800000002";

std::string text_attr(const Node& node, std::string_view key) {
  const auto* v = node.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

// Standard output sent to a file while it lives.
class StdoutTo {
 public:
  explicit StdoutTo(const fs::path& file) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, 1);
    ::close(f);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::size_t count_of(const fs::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// When the phases of the current send began, written by the seam on the verb's threads.
struct Marks {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> configured{0}, built{0}, logged_in{0}, sent{0};
  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }
};
Marks g_marks;

// The client's own sender (it waits for the login first), with the login's moment marked.
asio::awaitable<std::expected<std::string, std::string>> send_after_login(
    std::shared_ptr<oriel::client::Client> client, Jid to, std::shared_ptr<const oriel_proto::Message> message) {
  auto up = co_await web::wait_for_login(client, nullptr, web::kLoginWait);
  if (!up) co_return std::unexpected(std::move(up.error()));
  g_marks.logged_in.store(Marks::now());
  auto sender = web::client_message_sender();
  auto pending = sender(std::move(client), std::move(to), std::move(message));
  auto sent = co_await std::move(pending);
  g_marks.sent.store(Marks::now());
  co_return sent;
}

// A fleet home with the default web identity's session linked to the stand-in's account,
// the recipient's keys at the stand-in, and the web channel pointed at it.
struct WebSendSetup {
  WebSendSetup() {
    std::string tmpl = (fs::temp_directory_path() / "web-send-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "fleet");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MARLO_HOME", (root / "fleet").c_str(), 1);
    ::unsetenv("MARLO_DEZUZUVU_SESSION");
    dezuzuvu::log::install(dezuzuvu::log::Level::error);
    session = root / "fleet" / "var" / "dezuzuvu" / "personal" / "session.db";
    fs::create_directories(session.parent_path());
    fs::permissions(session.parent_path(), fs::perms::owner_all, fs::perm_options::replace);

    version_server.set_handler([](const oriel_http_client::testing::RecordedRequest&) {
      return oriel_http_client::testing::reply(200, "self.client_revision=1000000001;");
    });
    directory.add_account(kOwn, kOwnLid, 11);
    directory.link_companion(kOwn, kOwnDevice);
    directory.add_account(kPeer, kPeerLid, 22);
    // The relay acknowledges the stanza; the recipient's delivery receipt follows it.
    auto relay_service = relay.service();
    standin.add_service([relay_service](oriel_standin::StandInConnection& c,
                                        const Node& node) -> std::optional<std::vector<Node>> {
      auto answer = relay_service(c, node);
      if (!answer || node.tag.view() != "message") return answer;
      auto to = Jid::from_str(text_attr(node, "to"));
      if (!to || to->user_view() != kPeer) return answer;
      answer->push_back(oriel_binary::NodeBuilder("receipt")
                            .attr("from", Jid::pn(kPeer))
                            .attr("id", text_attr(node, "id"))
                            .attr("t", std::string("1700000001"))
                            .build());
      return answer;
    });
    standin.add_service(oriel_standin::PropsService::as_service(props));
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::string(kOwnLid) + "@lid", 1'700'000'000));

    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);

    write_session();
    // The phones' keys: the recipient's, and the own one's, which every send also reaches.
    for (const auto& [pn, lid] : {std::pair{kPeer, kPeerLid}, {kOwn, kOwnLid}}) {
      auto phone = oriel::testing::connect_standin_party(rt, standin, encrypt, root, standin.server().connection_count(),
                                                         pn, lid, 0);
      if (phone) phones.push_back(std::move(phone));
    }
    ok = phones.size() == 2;

    web::ConnectSeam seam;
    seam.configure = [this](oriel::bot::BotConfig& config) {
      g_marks.configured.store(Marks::now());
      config.transport_factory = factory;
      config.version_settings.web_host = version_server.base_url();
    };
    seam.send_message = send_after_login;
    seam.on_client = [](const std::shared_ptr<oriel::client::Client>&) { g_marks.built.store(Marks::now()); };
    web::set_connect_seam_for_testing(std::move(seam));
  }
  ~WebSendSetup() {
    web::set_connect_seam_for_testing(std::nullopt);
    phones.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The linked device record of the own account's companion, as pairing leaves it.
  void write_session() {
    auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(session.string()));
    if (!opened) return;
    auto persistence = rt.block_on(oriel::store::PersistenceManager::create(*opened));
    if (!persistence) return;
    using C = oriel::store::DeviceCommand;
    auto& p = **persistence;
    rt.block_on(p.process_command(C(C::SetPnJid{Jid::pn(kOwn).with_device(kOwnDevice)})));
    rt.block_on(p.process_command(C(C::SetLidJid{Jid::lid(kOwnLid).with_device(kOwnDevice)})));
    rt.block_on(p.process_command(C(C::SetAppVersion{2, 3000, 1'000'000'001})));
    oriel_proto::ADVSignedDeviceIdentity account;
    account.details = std::vector<std::uint8_t>{1, 2, 3};
    account.account_signature = std::vector<std::uint8_t>(64, 7);
    rt.block_on(p.process_command(C(C::SetAccount{account})));
    written = rt.block_on(p.flush()).has_value();
  }

  fs::path root, session;
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_http_client::testing::FakeHttpServer version_server;
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  std::shared_ptr<oriel_standin::PropsService> props =
      std::make_shared<oriel_standin::PropsService>(oriel_standin::PropsService::Settings{});
  oriel_standin::ServiceStandIn standin;
  std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> factory;
  std::vector<std::shared_ptr<oriel::testing::StandInParty>> phones;
  bool written = false;
  bool ok = false;
};

dezuzuvu::WebSend peer_send() {
  return dezuzuvu::WebSend{std::nullopt, kPeer, "a short note to the field team", "dezuzuvu:" + std::string(kPeer), {}};
}

void BM_WebSendToDelivered(benchmark::State& state) {
  WebSendSetup s;
  if (!s.written || !s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const fs::path out = s.root / "out";
  std::size_t runs = 0;
  // Where a send's time goes: up to the session store opened (runtime, store), the client
  // built, logged in, the message on the wire, then the receipt, close and runtime drop.
  double phase[5] = {};
  {
    StdoutTo redirect(out);
    // One send outside the timing: the first opens the Signal session with the recipient.
    if (auto first = dezuzuvu::send_via_web(peer_send()); first != dezuzuvu::VerbResult(0)) {
      state.SkipWithError(("the first send failed: " + (first ? std::to_string(*first) : first.error())).c_str());
      return;
    }
    ++runs;
    for (auto _ : state) {
      const auto start = Marks::now();
      auto result = dezuzuvu::send_via_web(peer_send());
      const auto end = Marks::now();
      phase[0] += g_marks.configured - start;
      phase[1] += g_marks.built - g_marks.configured;
      phase[2] += g_marks.logged_in - g_marks.built;
      phase[3] += g_marks.sent - g_marks.logged_in;
      phase[4] += end - g_marks.sent;
      if (result != dezuzuvu::VerbResult(0)) {
        state.SkipWithError(("a send failed: " + (result ? std::to_string(*result) : result.error())).c_str());
        break;
      }
      ++runs;
    }
  }
  if (count_of(out, "delivered ") != runs) state.SkipWithError("a send ended without its delivery receipt");
  const char* names[5] = {"open_ms", "build_ms", "login_ms", "send_ms", "receipt_close_ms"};
  const double per_ms = 1e3 * std::chrono::steady_clock::period::num / std::chrono::steady_clock::period::den;
  for (int i = 0; i < 5; ++i) {
    state.counters[names[i]] = benchmark::Counter(phase[i] * per_ms / static_cast<double>(std::max<std::size_t>(runs - 1, 1)));
  }
}
BENCHMARK(BM_WebSendToDelivered)->Unit(benchmark::kMillisecond);

asio::awaitable<void> pass_task(std::shared_ptr<oriel::client::Client> c, std::shared_ptr<std::promise<void>> done) {
  (void)co_await c->run_connection_pass();
  done->set_value();
}

void BM_BareConnectLoginDisconnect(benchmark::State& state) {
  WebSendSetup s;
  if (!s.written || !s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto opened = s.rt.block_on(oriel_sqlite_storage::SqliteStore::open(s.session.string()));
  if (!opened) {
    state.SkipWithError("session store");
    return;
  }
  auto persistence = s.rt.block_on(oriel::store::PersistenceManager::create(*opened));
  if (!persistence) {
    state.SkipWithError("device record");
    return;
  }
  auto parts = oriel::testing::linked_client_parts({nullptr, *persistence}, s.factory, s.rt.handle());
  // Bare: nothing after the login.
  parts.ports.post_login = std::make_shared<oriel::testing::FakePostLogin>();
  auto client = oriel::client::Client::assemble(std::move(parts));
  client->state().is_running.store(true);
  for (auto _ : state) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      auto inside = s.rt.enter();
      s.rt.handle()->spawn_detached(pass_task(client, done));
    }
    // A spin, not a sleeping poll, so the floor pays no polling delay.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool in = false;
    while (!(in = client->state().logged_in.load()) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    client->notify_connection_shutdown();
    finished.wait();
    if (!in) {
      state.SkipWithError("no login");
      break;
    }
  }
  client->signal_shutdown_sync();
}
BENCHMARK(BM_BareConnectLoginDisconnect)->Unit(benchmark::kMillisecond);

}  // namespace
