// Device lookup on a client, beside its floors:
// - get_user_devices for 64 users all answered by the registry cache, against 64
//   sequential get_devices_from_registry calls over the same caches;
// - applying a 100-user device-list answer to a WAL session database (the registry write
//   under both locks), against raw sqlite3 upserting those rows in one transaction.
// The client never connects; both run on a current-thread runtime.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oriel/client/client.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "usync/specs.hpp"
#include "usync_answer.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

std::string phone(int i) { return std::to_string(15550000000LL + i); }
std::string lid(int i) { return std::to_string(900000000000000LL + i); }

// A client over `backend` that never connects.
std::shared_ptr<Client> make_client(std::shared_ptr<oriel::store::Backend> backend,
                                    oriel_core::runtime::CurrentThreadRuntime& rt) {
  auto pm = rt.block_on(oriel::store::PersistenceManager::create(std::move(backend)));
  if (!pm) throw std::runtime_error(pm.error().message());
  oriel::testing::LinkedRecord record{nullptr, *pm};
  rt.block_on(record.persistence->process_command(
      oriel::store::DeviceCommand(oriel::store::DeviceCommand::SetPnJid{Jid::pn("15559990000").with_device(3)})));
  auto factory = std::make_shared<oriel::testing::MemoryTransportFactory>([](auto) {});
  return Client::assemble(oriel::testing::linked_client_parts(record, factory, rt.handle()));
}

// ---- 64 users from the registry cache ----

constexpr int kCachedUsers = 64;

struct CachedRegistry {
  oriel_core::runtime::CurrentThreadRuntime rt{1};
  std::shared_ptr<Client> client;
  std::vector<Jid> users;

  CachedRegistry() {
    client = make_client(std::make_shared<oriel::testing::InMemoryBackend>(), rt);
    rt.block_on(fill(client));
    for (int i = 0; i < kCachedUsers; ++i) users.push_back(Jid::pn(phone(i)));
  }

  // Each user's pair known and three devices cached under its LID; the store is never read.
  static asio::awaitable<void> fill(std::shared_ptr<Client> c) {
    c->service<oriel::lid_pn_cache::LidMappingService>().cache()->attach_topology(
        c->service<oriel::device_registry::DeviceService>().topology());
    for (int i = 0; i < kCachedUsers; ++i) {
      co_await c->service<oriel::lid_pn_cache::LidMappingService>().cache()->add(
          oriel::lid_pn_cache::LidPnEntry::with_timestamp(lid(i), phone(i), 1'700'000'000,
                                                          oriel::lid_pn_cache::LearningSource::Usync));
      oriel::store::DeviceListRecord r;
      r.user = lid(i);
      const std::vector<std::uint32_t> ids = {0, 1, 2};
      for (std::uint32_t id : ids) r.devices.push_back(oriel::store::DeviceInfo{id, std::nullopt, false});
      auto shared = std::make_shared<const oriel::store::DeviceListRecord>(std::move(r));
      std::vector<std::string> keys = {lid(i)};
      auto guard = co_await c->service<oriel::device_registry::DeviceService>().topology()->lock_registry();
      co_await c->service<oriel::device_registry::DeviceService>().registry_cache()->insert(guard, std::move(keys),
                                                                                            lid(i), std::move(shared));
    }
  }
};

void BM_GetUserDevices64Cached(benchmark::State& state) {
  CachedRegistry reg;
  reg.rt.block_on([](CachedRegistry& r, benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto devices = co_await r.client->service<oriel::device_registry::DeviceService>().get_user_devices(r.users);
      if (!devices || devices->size() != 3 * kCachedUsers) st.SkipWithError("lookup missed the registry");
      benchmark::DoNotOptimize(devices);
    }
  }(reg, state));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCachedUsers);
}
BENCHMARK(BM_GetUserDevices64Cached);

void BM_SequentialRegistryReads64(benchmark::State& state) {
  CachedRegistry reg;
  reg.rt.block_on([](CachedRegistry& r, benchmark::State& st) -> asio::awaitable<void> {
    const auto parts = r.client->service<oriel::lid_pn_cache::LidMappingService>().registry_parts();
    for (auto _ : st) {
      std::size_t found = 0;
      for (const Jid& user : r.users) {
        auto devices = co_await oriel::device_registry::get_devices_from_registry(parts, user);
        if (devices) found += devices->size();
        benchmark::DoNotOptimize(devices);
      }
      if (found != 3 * kCachedUsers) st.SkipWithError("read missed the registry");
    }
  }(reg, state));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCachedUsers);
}
BENCHMARK(BM_SequentialRegistryReads64);

// ---- A 100-user answer written to a WAL database ----

constexpr int kAnswerUsers = 100;

// One user of the answer: device 0 and two companions; `variant` moves the second
// companion and the hash, so consecutive applies alternate and each one writes.
Node answer_user(int i, int variant) {
  std::vector<Node> devices;
  devices.push_back(NodeBuilder("device").attr("id", "0").build());
  devices.push_back(NodeBuilder("device").attr("id", "1").attr("key-index", "1").build());
  devices.push_back(NodeBuilder("device").attr("id", std::to_string(2 + variant)).attr("key-index", "2").build());
  std::vector<Node> list;
  list.push_back(NodeBuilder("device-list")
                     .attr("hash", "2:" + std::to_string(variant) + std::to_string(1000000 + i))
                     .children(std::move(devices))
                     .build());
  // The companions are listed only under a signed key-index list.
  const std::vector<std::uint8_t> signed_list(120, static_cast<std::uint8_t>(i));
  list.push_back(NodeBuilder("key-index-list").attr("ts", "1700000000").bytes(std::span(signed_list)).build());
  std::vector<Node> children;
  children.push_back(NodeBuilder("devices").children(std::move(list)).build());
  children.push_back(NodeBuilder("lid").attr("val", Jid::lid(lid(i))).build());
  return NodeBuilder("user").attr("jid", Jid::pn(phone(i))).children(std::move(children)).build();
}

std::shared_ptr<const oriel::usync::DeviceListResponse> answer(int variant) {
  std::vector<Node> users;
  for (int i = 0; i < kAnswerUsers; ++i) users.push_back(answer_user(i, variant));
  Node iq = usync_answer_iq(std::move(users));
  const oriel::usync::DeviceListSpec spec;
  auto parsed = spec.parse_response(iq.as_node_ref());
  if (!parsed || parsed->device_lists.size() != kAnswerUsers) throw std::runtime_error("answer does not parse");
  return std::make_shared<const oriel::usync::DeviceListResponse>(std::move(*parsed));
}

std::filesystem::path temp_db(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "oriel-usync-bench-XXXXXX").string();
  const char* dir = ::mkdtemp(tmpl.data());
  if (dir == nullptr) throw std::runtime_error("no temp dir");
  return std::filesystem::path(dir) / name;
}

void BM_ApplyAnswer100ToSessionDb(benchmark::State& state) {
  const auto path = temp_db("session.db");
  oriel_core::runtime::CurrentThreadRuntime rt{1};
  {
    auto backend = rt.block_on(oriel_sqlite_storage::SqliteStore::open(path.string()));
    if (!backend) throw std::runtime_error(backend.error().message());
    auto client = make_client(*backend, rt);
    const std::vector<std::shared_ptr<const oriel::usync::DeviceListResponse>> answers = {answer(0), answer(1)};
    rt.block_on([](std::shared_ptr<Client> c, decltype(answers)& a, benchmark::State& st) -> asio::awaitable<void> {
      // The first apply learns the LID pairs; the timed ones write the device lists.
      (void)co_await c->service<oriel::device_registry::DeviceService>().process_device_list_response(a[1], false);
      std::size_t n = 0;
      for (auto _ : st) {
        auto applied = co_await c->service<oriel::device_registry::DeviceService>().process_device_list_response(
            a[n++ % 2], false);
        if (!applied) st.SkipWithError(applied.error().message().c_str());
      }
    }(client, answers, state));
    client->signal_shutdown_sync();
  }
  std::filesystem::remove_all(path.parent_path());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAnswerUsers);
}
BENCHMARK(BM_ApplyAnswer100ToSessionDb)->UseRealTime();

// The session store's own batch upsert of the rows the answer writes, without the client:
// what the store adds to raw SQLite.
void BM_StoreUpsert100(benchmark::State& state) {
  const auto path = temp_db("session.db");
  oriel_core::runtime::CurrentThreadRuntime rt{1};
  {
    auto backend = rt.block_on(oriel_sqlite_storage::SqliteStore::open(path.string()));
    if (!backend) throw std::runtime_error(backend.error().message());
    std::vector<oriel::store::DeviceListRecord> rows[2];
    for (int v = 0; v < 2; ++v) {
      for (int i = 0; i < kAnswerUsers; ++i) {
        oriel::store::DeviceListRecord r;
        r.user = lid(i);
        r.devices = {{0, std::nullopt, false}, {1, 1, false}, {static_cast<std::uint32_t>(2 + v), 2, false}};
        r.timestamp = 1'700'000'000;
        r.phash = "2:" + std::to_string(v) + std::to_string(1000000 + i);
        rows[v].push_back(std::move(r));
      }
    }
    rt.block_on([](std::shared_ptr<oriel_sqlite_storage::SqliteStore> store, decltype(rows)& batches,
                   benchmark::State& st) -> asio::awaitable<void> {
      std::size_t n = 0;
      for (auto _ : st) {
        auto written = co_await store->update_device_lists(batches[n++ % 2]);
        if (!written) st.SkipWithError(written.error().message().c_str());
      }
    }(*backend, rows, state));
  }
  std::filesystem::remove_all(path.parent_path());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAnswerUsers);
}
BENCHMARK(BM_StoreUpsert100)->UseRealTime();

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawSqliteUpsert100(benchmark::State& state) {
  const auto path = temp_db("raw.db");
  sqlite3* db = nullptr;
  check(sqlite3_open(path.string().c_str(), &db), db);
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE device_registry (user_id TEXT NOT NULL, devices_json TEXT NOT NULL, timestamp "
                     "INTEGER NOT NULL, phash TEXT, device_id INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL, "
                     "raw_id INTEGER, PRIMARY KEY (user_id, device_id));"
                     "CREATE INDEX idx_device_registry_timestamp ON device_registry (timestamp);"
                     "CREATE INDEX idx_device_registry_device ON device_registry (device_id);"
                     "CREATE INDEX idx_device_registry_updated_at ON device_registry (updated_at);",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO device_registry (user_id, devices_json, timestamp, phash, device_id, "
                           "updated_at, raw_id) VALUES (?1, ?2, ?3, ?4, 1, ?5, NULL) ON CONFLICT (user_id, device_id) "
                           "DO UPDATE SET devices_json = ?2, timestamp = ?3, phash = ?4, updated_at = ?5, raw_id = NULL",
                           -1, &st, nullptr),
        db);
  // The rows the answer writes, in both variants.
  struct Row {
    std::string user, json, phash;
  };
  std::vector<Row> rows[2];
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < kAnswerUsers; ++i) {
      rows[v].push_back({lid(i),
                         "[{\"device_id\":0,\"key_index\":null,\"is_hosted\":false},{\"device_id\":1,\"key_index\":1,"
                         "\"is_hosted\":false},{\"device_id\":" +
                             std::to_string(2 + v) + ",\"key_index\":2,\"is_hosted\":false}]",
                         "2:" + std::to_string(v) + std::to_string(1000000 + i)});
    }
  }
  std::size_t n = 0;
  for (auto _ : state) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (const Row& r : rows[n % 2]) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, r.user.data(), static_cast<int>(r.user.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, r.json.data(), static_cast<int>(r.json.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, 1'700'000'000);
      sqlite3_bind_text(st, 4, r.phash.data(), static_cast<int>(r.phash.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 5, 1'700'000'000);
      check(sqlite3_step(st), db);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    ++n;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::filesystem::remove_all(path.parent_path());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAnswerUsers);
}
BENCHMARK(BM_RawSqliteUpsert100)->UseRealTime();

}  // namespace
