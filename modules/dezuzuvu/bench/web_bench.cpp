// The web route's hot paths beside their floors: (a) taking over 400 received texts into
// messages.db against raw sqlite3 writing the same rows in one transaction; (b) the event
// handler queueing a 50-message event against 50 pushes into a deque under a mutex.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "comms_adapter/dezuzuvu/web.hpp"
#include "message_db.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_proto/message.pb.hpp"
#include "web_verbs.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = oriel::events;
namespace web = comms_adapter::dezuzuvu;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "web-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::vector<ev::InboundMessage> texts(std::size_t n, std::uint64_t round) {
  std::vector<ev::InboundMessage> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto message = std::make_shared<oriel_proto::Message>(
        oriel_core::proto_helpers::MessageBuilderExt::text("a short reply from the field, about forty"));
    auto info = std::make_shared<oriel_core::types::MessageInfo>();
    info->id = "3EB0" + std::to_string(round) + "-" + std::to_string(i);
    info->source.sender = oriel_binary::Jid::pn("15550002222");
    info->push_name = "Ann";
    info->timestamp = oriel_core::time::UtcDateTime(std::chrono::milliseconds(1'700'000'000'000));
    out.push_back({std::move(message), std::move(info)});
  }
  return out;
}

void BM_TakeOver400IntoMessageDb(benchmark::State& state) {
  TempDir dir;
  auto shared = web::Shared::create();
  shared->store = dezuzuvu::message_db_store(dir.path / "messages.db");
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = texts(400, round++);
    state.ResumeTiming();
    auto stored = rt.block_on(web::take_over(shared, std::move(batch)));
    benchmark::DoNotOptimize(stored.has_value());
    state.PauseTiming();
    shared->inbox.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TakeOver400IntoMessageDb)->Unit(benchmark::kMillisecond);

void BM_RawSqliteInsert400(benchmark::State& state) {
  TempDir dir;
  const fs::path path = dir.path / "messages.db";
  (void)dezuzuvu::open_messages(path);  // the same schema
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, at, "
                     "seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &insert, nullptr);
  std::uint64_t round = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < 400; ++i) {
      const std::string id = "3EB0" + std::to_string(round) + "-" + std::to_string(i);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, "15550002222", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "Ann", -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 4, 0);
      sqlite3_bind_int(insert, 5, 0);
      sqlite3_bind_text(insert, 6, "a short reply from the field, about forty", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 7, 1'700'000'000);
      sqlite3_bind_int64(insert, 8, 1'700'000'001);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++round;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSqliteInsert400)->Unit(benchmark::kMillisecond);

void BM_HandleEvent50(benchmark::State& state) {
  auto shared = web::Shared::create();
  ev::Messages m;
  m.messages = std::make_shared<const std::vector<ev::InboundMessage>>(texts(50, 0));
  auto event = std::make_shared<const ev::Event>(std::move(m));
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  for (auto _ : state) {
    rt.block_on(web::handle_event(event, shared, nullptr));
    state.PauseTiming();
    shared->inbox.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandleEvent50);

void BM_DequePush50(benchmark::State& state) {
  std::mutex m;
  std::deque<comms_adapter::Inbound> queue;
  comms_adapter::Inbound in;
  in.body = comms_adapter::Body{comms_adapter::Body::Text{"a short reply from the field, about forty"}};
  in.from.id = "15550002222";
  in.from.display = "Ann";
  in.platform_id = "3EB0-0";
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  // Inside the runtime as well, so both sides pay the same block_on.
  auto push50 = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      std::lock_guard lock(m);
      queue.push_back(in);
    }
    co_return;
  };
  for (auto _ : state) {
    rt.block_on(push50());
    state.PauseTiming();
    queue.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DequePush50);

}  // namespace
