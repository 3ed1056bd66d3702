// (c) The web route's send, end to end against the service stand-in: the whole verb (its
// runtime, the session store, connect, login, the send, the wait for the recipient's
// delivery receipt, the graceful close, the runtime's shutdown) until it returns after
// "delivered {id}", beside the floors of its steps: a client's bare connect, login and
// disconnect on the same session database, a raw open of that database with the store's
// PRAGMAs, and the load of its device record.
//
// The session is a linked device record written once (linked_web_home.hpp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "comms_adapter/dezuzuvu/web.hpp"
#include "linked_web_home.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_sqlite_storage/connection_pool.hpp"
#include "oriel_sqlite_storage/migrations.hpp"
#include "web_verbs.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = comms_adapter::dezuzuvu;
using dezuzuvu_bench::kPeer;
using oriel_binary::Jid;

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

// When the phases of the current send began, written by the seams on the verb's threads.
struct Marks {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> configured{0}, built{0}, logged_in{0}, sent{0}, closing{0}, closed{0};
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

// The linked home, with the web channel pointed at its stand-in and the send's phases marked.
struct WebSendSetup : dezuzuvu_bench::LinkedWebHome {
  WebSendSetup() {
    web::ConnectSeam seam;
    seam.configure = [this](oriel::bot::BotConfig& config) {
      g_marks.configured.store(Marks::now());
      config.transport_factory = factory;
      config.version_settings.web_host = version_server.base_url();
    };
    seam.send_message = send_after_login;
    seam.on_client = [](const std::shared_ptr<oriel::client::Client>&) { g_marks.built.store(Marks::now()); };
    web::set_connect_seam_for_testing(std::move(seam));
    dezuzuvu::set_send_close_marks_for_testing(dezuzuvu::SendCloseMarks{
        [] { g_marks.closing.store(Marks::now()); }, [] { g_marks.closed.store(Marks::now()); }});
  }
  ~WebSendSetup() {
    dezuzuvu::set_send_close_marks_for_testing(std::nullopt);
    web::set_connect_seam_for_testing(std::nullopt);
  }
};

dezuzuvu::WebSend peer_send() {
  return dezuzuvu::WebSend{std::nullopt, kPeer, "a short note to the field team", "dezuzuvu:" + std::string(kPeer), {}};
}

void BM_WebSendToDelivered(benchmark::State& state) {
  WebSendSetup s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const fs::path out = s.root / "out";
  std::size_t runs = 0;
  // Where a send's time goes: up to the session store opened (runtime, store), the client
  // built, logged in, the message on the wire, its receipt, the graceful close, and the
  // runtime's shutdown.
  constexpr int kPhases = 7;
  double phase[kPhases] = {};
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
      phase[4] += g_marks.closing - g_marks.sent;
      phase[5] += g_marks.closed - g_marks.closing;
      phase[6] += end - g_marks.closed;
      if (result != dezuzuvu::VerbResult(0)) {
        state.SkipWithError(("a send failed: " + (result ? std::to_string(*result) : result.error())).c_str());
        break;
      }
      ++runs;
    }
  }
  if (count_of(out, "delivered ") != runs) state.SkipWithError("a send ended without its delivery receipt");
  const char* names[kPhases] = {"open_ms", "build_ms", "login_ms", "send_ms", "receipt_ms", "close_ms", "shutdown_ms"};
  const double per_ms = 1e3 * std::chrono::steady_clock::period::num / std::chrono::steady_clock::period::den;
  for (int i = 0; i < kPhases; ++i) {
    state.counters[names[i]] = benchmark::Counter(phase[i] * per_ms / static_cast<double>(std::max<std::size_t>(runs - 1, 1)));
  }
}
BENCHMARK(BM_WebSendToDelivered)->Unit(benchmark::kMillisecond);

// The home's session store, opened; none once the benchmark is skipped with the reason.
std::shared_ptr<oriel::store::Backend> open_session(dezuzuvu_bench::LinkedWebHome& s, benchmark::State& state) {
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return nullptr;
  }
  auto opened = s.rt.block_on(oriel_sqlite_storage::SqliteStore::open(s.session.string()));
  if (!opened) {
    state.SkipWithError("session store");
    return nullptr;
  }
  return *opened;
}

asio::awaitable<void> pass_task(std::shared_ptr<oriel::client::Client> c, std::shared_ptr<std::promise<void>> done) {
  (void)co_await c->run_connection_pass();
  done->set_value();
}

void BM_BareConnectLoginDisconnect(benchmark::State& state) {
  WebSendSetup s;
  auto backend = open_session(s, state);
  if (!backend) return;
  auto persistence = s.rt.block_on(oriel::store::PersistenceManager::create(backend));
  if (!persistence) {
    state.SkipWithError("device record");
    return;
  }
  auto parts = oriel::testing::linked_client_parts({nullptr, *persistence}, s.factory, s.rt.handle());
  // Bare: nothing after the login.
  parts.ports.slot<oriel::client::PostLoginPort>() = std::make_shared<oriel::testing::FakePostLogin>();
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

// The floor of the store's open: the session database opened by SQLite directly, with the
// PRAGMAs the store sets on its connection and the look at the applied migrations.
void BM_RawSessionOpen(benchmark::State& state) {
  dezuzuvu_bench::LinkedWebHome s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const oriel_sqlite_storage::ConnectionOptions options;
  const std::string pragmas = fmt::format(
      "PRAGMA busy_timeout = {}; PRAGMA synchronous = {}; PRAGMA cache_size = -{}; PRAGMA temp_store = memory; "
      "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; SELECT version FROM {};",
      options.busy_timeout_ms, oriel_sqlite_storage::synchronous_pragma(options.synchronous), options.cache_size_kib,
      oriel_sqlite_storage::kMigrationTable);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(s.session.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_close(db);
      break;
    }
    sqlite3_close(db);
  }
}
BENCHMARK(BM_RawSessionOpen)->Unit(benchmark::kMillisecond);

// The session store opened and closed as a send does, beside the raw open above.
void BM_StoreOpenClose(benchmark::State& state) {
  dezuzuvu_bench::LinkedWebHome s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto opened = s.rt.block_on(oriel_sqlite_storage::SqliteStore::open(s.session.string()));
    if (!opened) {
      state.SkipWithError("session store");
      break;
    }
  }
}
BENCHMARK(BM_StoreOpenClose)->Unit(benchmark::kMillisecond);

// The floor of the client's build: the device record loaded from the open session store.
void BM_DeviceRecordLoad(benchmark::State& state) {
  dezuzuvu_bench::LinkedWebHome s;
  auto backend = open_session(s, state);
  if (!backend) return;
  for (auto _ : state) {
    auto persistence = s.rt.block_on(oriel::store::PersistenceManager::create(backend));
    if (!persistence) {
      state.SkipWithError("device record");
      break;
    }
  }
}
BENCHMARK(BM_DeviceRecordLoad)->Unit(benchmark::kMillisecond);

}  // namespace
