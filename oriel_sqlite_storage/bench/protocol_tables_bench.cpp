// The durable inbound commit (a batch of 500 messages stored, then the same batch taken
// out again), LID-mapping lookups by LID and by phone number, one user's device-list
// record written and read, and a usync answer's 100 records written, each through the
// store and as the same raw prepared statements on a connection with the store's settings.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace {

using oriel_sqlite_storage::SqliteStore;
using namespace oriel_sqlite_storage::bench;
using oriel::store::Bytes;

constexpr int kBatch = 500;
constexpr int kMappings = 1000;
// Copied into each row built by batch_rows, so those copies are part of the build cost.
const Bytes kMessage(300, 0x5A);

// Gives 50 different chats, so a batch has ten messages in each: chat(0) and chat(50) are the
// same. The same text also serves as the sender, which leaves the message id to tell the rows of
// one chat apart.
std::string chat(int i) { return std::to_string(15550000000 + i % 50) + "@s.dezuzuvu.net"; }
// message_id(1, 7) is "3EB0000000010007": the round as eight hex digits, then the index as four
// decimal ones. No two rounds share an id, so a new round adds rows and does not replace old ones.
std::string message_id(std::int64_t round, int i) { return fmt::format("3EB0{:08X}{:04d}", round, i); }

std::vector<oriel::store::PendingInboundRow> batch_rows(std::int64_t round) {
  std::vector<oriel::store::PendingInboundRow> rows;
  rows.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) rows.push_back({chat(i), chat(i), message_id(round, i), kMessage});
  return rows;
}

std::vector<oriel::store::PendingInboundKey> batch_keys(std::int64_t round) {
  std::vector<oriel::store::PendingInboundKey> keys;
  keys.reserve(kBatch);
  // Must build the same chat, sender and id as batch_rows does for that round. If the two drifted
  // apart, the deletes would match no rows and the benchmark would time empty work.
  for (int i = 0; i < kBatch; ++i) keys.push_back({chat(i), chat(i), message_id(round, i)});
  return keys;
}

// What the store does for one batch, written directly: one transaction, one statement.
void raw_store(SQLite::Database& db, SQLite::Statement& st, const std::vector<oriel::store::PendingInboundRow>& rows) {
  // One transaction around the batch means one commit in place of 500.
  db.exec("BEGIN");
  for (const auto& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come first.
    st.reset();
    // bindNoCopy gives SQLite a pointer and no copy, so the row must stay alive and unchanged
    // until exec returns.
    st.bindNoCopy(1, r.chat);
    st.bindNoCopy(2, r.sender);
    st.bindNoCopy(3, r.id);
    st.bindNoCopy(4, r.message.data(), static_cast<int>(r.message.size()));
    // The device id. raw_take binds the same 1; with a different value it would find none of these
    // rows.
    st.bind(5, 1);
    st.exec();
  }
  db.exec("COMMIT");
}

void raw_take(SQLite::Database& db, SQLite::Statement& st, const std::vector<oriel::store::PendingInboundKey>& keys) {
  // Takes the batch out by its full key, again in one transaction. A key that matches no row is
  // not an error in SQL and would pass unnoticed here.
  db.exec("BEGIN");
  for (const auto& k : keys) {
    st.reset();
    st.bindNoCopy(1, k.chat);
    st.bindNoCopy(2, k.sender);
    st.bindNoCopy(3, k.id);
    st.bind(4, 1);
    st.exec();
  }
  db.exec("COMMIT");
}

constexpr const char* kRawReplace =
    "REPLACE INTO pending_inbound_messages (chat, sender, id, message, device_id) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kRawDelete =
    "DELETE FROM pending_inbound_messages WHERE chat = ? AND sender = ? AND id = ? AND device_id = ?";

// Building the batch is the caller's cost in both columns, so it is timed in both. With
// `Take`, each round stores the batch untimed and times taking it out again.
template <bool Take>
void BM_StorePending500(benchmark::State& state) {
  // Declared first and so destroyed last: the files are removed after the store and the runtime
  // are gone.
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  // The loop runs inside one coroutine, so block_on is entered once and not once per iteration.
  // The lambda needs a name: its captures live in the lambda object, which has to outlast the
  // coroutine running from it.
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::int64_t round = 0;
    for (auto _ : state) {
      if (Take) state.PauseTiming();
      auto stored = co_await store->store_pending_inbound_batch(batch_rows(round));
      // SkipWithError marks the run as failed but does not leave the scope, so the rest of this
      // pass still runs.
      if (!stored) state.SkipWithError("batch failed");
      if (Take) {
        // The clock starts again before batch_keys is called, so building the keys is timed along
        // with the delete.
        state.ResumeTiming();
        auto r = co_await store->delete_pending_inbound_batch(batch_keys(round));
        if (!r) state.SkipWithError("take failed");
      }
      // New ids for the next pass. Without Take nothing is deleted, so the table grows by 500 rows
      // per iteration.
      ++round;
    }
  };
  rt.block_on(body());
  // Counts messages, so the rate reads per message and not per batch.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <bool Take>
void BM_RawPending500(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  { auto store = open_store(rt, dir.path / "session.db"); }
  // The store above is opened and closed just to make the file and its tables. raw_connection
  // opens without the create flag, and the statements below can be prepared only once the table
  // exists.
  auto db = raw_connection(dir.path / "session.db");
  // Both statements are prepared once and reused. They are declared after db, so they are
  // finalised before the connection closes.
  SQLite::Statement replace(*db, kRawReplace);
  SQLite::Statement del(*db, kRawDelete);
  std::int64_t round = 0;
  for (auto _ : state) {
    if (Take) state.PauseTiming();
    // The temporary batch lives until the end of this full expression, which covers the pointers
    // that raw_store binds.
    raw_store(*db, replace, batch_rows(round));
    if (Take) {
      state.ResumeTiming();
      raw_take(*db, del, batch_keys(round));
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- LID mapping lookups ----

std::string lid(int i) { return std::to_string(100000000000000LL + i); }
// Index i pairs one LID with one phone number, so a lookup from either side has exactly one row to
// find.
std::string pn(int i) { return std::to_string(5599800000LL + i); }

void fill_mappings(oriel_core::runtime::AsyncRuntime& rt, SqliteStore& store) {
  // The account row is created before the mappings are stored. A failure in either step throws, so
  // the benchmark cannot go on to time lookups in an empty table.
  if (!rt.block_on(store.create())) throw std::runtime_error("no account row");
  std::vector<oriel::store::LidPnMappingEntry> all;
  // The updated_at value rises with i while created_at stays the same, so no two mappings share an
  // update time.
  for (int i = 0; i < kMappings; ++i) all.push_back({lid(i), pn(i), 1'700'000'000, "usync", 1'700'000'000 + i});
  if (!rt.block_on(store.put_lid_mappings(std::move(all)))) throw std::runtime_error("mappings not stored");
}

template <bool ByLid>
void BM_StoreLidLookup(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  fill_mappings(rt, *store);
  auto body = [&]() -> boost::asio::awaitable<void> {
    int i = 0;
    for (auto _ : state) {
      // Walks the keys in order and starts over after 1000, so each lookup asks for a stored
      // mapping.
      const int k = i++ % kMappings;
      oriel::store::StoreResult<std::optional<oriel::store::LidPnMappingEntry>> r;
      // Decided at compile time, so the timed loop has no branch between the two lookups.
      if constexpr (ByLid) {
        r = co_await store->get_lid_mapping(lid(k));
      } else {
        r = co_await store->get_pn_mapping(pn(k));
      }
      // A failed call and a missing row are separate outcomes, and both count as failure. The
      // error has to be tested first, because *r is valid only on success.
      if (!r || !*r) state.SkipWithError("lookup failed");
      benchmark::DoNotOptimize(r);
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

template <bool ByLid>
void BM_RawLidLookup(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  {
    // The inner scope closes the store before the raw connection opens; the rows stay behind in
    // the file.
    auto store = open_store(rt, dir.path / "session.db");
    fill_mappings(rt, *store);
  }
  auto db = raw_connection(dir.path / "session.db");
  // Both queries return the same columns in the same order, so the code below can read either. The
  // phone query sorts by updated_at, which picks the newest LID if a number has more than one.
  SQLite::Statement st(*db, ByLid ? "SELECT lid, phone_number, created_at, learning_source, updated_at FROM "
                                    "lid_pn_mapping WHERE lid = ? AND device_id = ? LIMIT ?"
                                  : "SELECT lid, phone_number, created_at, learning_source, updated_at FROM "
                                    "lid_pn_mapping WHERE phone_number = ? AND device_id = ? ORDER BY updated_at DESC "
                                    "LIMIT ?");
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kMappings;
    // Needs a name because it is bound without a copy and must live until the step has run.
    // Building it is timed here as it is in the store version.
    const std::string key = ByLid ? lid(k) : pn(k);
    st.reset();
    st.bindNoCopy(1, key);
    st.bind(2, 1);
    st.bind(3, static_cast<std::int64_t>(1));
    // The statement stays on its row while the columns are read; the reset at the top of the next
    // pass releases it. Resetting before the reads would lose the row.
    if (!st.executeStep()) state.SkipWithError("lookup failed");
    oriel::store::LidPnMappingEntry e{st.getColumn(0).getString(), st.getColumn(1).getString(),
                                      st.getColumn(2).getInt64(), st.getColumn(3).getString(),
                                      st.getColumn(4).getInt64()};
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- device-list records ----

constexpr int kUsers = 1000;

std::string user(int i) { return std::to_string(5599700000LL + i); }

oriel::store::DeviceListRecord device_list(int i) {
  oriel::store::DeviceListRecord r;
  r.user = user(i);
  // Four devices: device 0 without a key index, the others with their own id as index, so device 7
  // has index 7. The read benchmarks check for this count of four.
  for (std::uint32_t d : {0u, 1u, 7u, 21u}) r.devices.push_back({d, d == 0 ? std::nullopt : std::optional(d), false});
  r.timestamp = 1'700'000'000 + i;
  // Has to be set, since raw_upsert_device_list dereferences it without a check.
  r.phash = "2:abcdEFGH";
  return r;
}

void fill_device_lists(oriel_core::runtime::AsyncRuntime& rt, SqliteStore& store) {
  std::vector<oriel::store::DeviceListRecord> all;
  for (int i = 0; i < kUsers; ++i) all.push_back(device_list(i));
  // Stores all 1000 users before the timed loop begins, so the reads that cycle through them find
  // a row each time.
  if (!rt.block_on(store.update_device_lists(std::move(all)))) throw std::runtime_error("device lists not stored");
}

void BM_StoreGetDevices(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  fill_device_lists(rt, *store);
  auto body = [&]() -> boost::asio::awaitable<void> {
    int i = 0;
    for (auto _ : state) {
      auto r = co_await store->get_devices(user(i++ % kUsers));
      // Checks in order the call, the presence of a record, and that its devices were decoded.
      // Each test makes the next dereference valid.
      if (!r || !*r || (*r)->devices.size() != 4) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(r);
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

// The same row read directly, its device list decoded from its JSON text.
void BM_RawGetDevices(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  {
    auto store = open_store(rt, dir.path / "session.db");
    fill_device_lists(rt, *store);
  }
  auto db = raw_connection(dir.path / "session.db");
  SQLite::Statement st(*db,
                       "SELECT user_id, devices_json, timestamp, phash, raw_id FROM device_registry WHERE user_id = ? "
                       "AND device_id = ? LIMIT ?");
  int i = 0;
  for (auto _ : state) {
    const std::string key = user(i++ % kUsers);
    st.reset();
    st.bindNoCopy(1, key);
    st.bind(2, 1);
    st.bind(3, static_cast<std::int64_t>(1));
    if (!st.executeStep()) state.SkipWithError("read failed");
    oriel::store::DeviceListRecord r;
    r.user = st.getColumn(0).getString();
    // The text pointer belongs to the current row, so it is parsed before the statement moves. The
    // range-for keeps the parsed array alive for the whole loop.
    for (const auto& d : nlohmann::json::parse(st.getColumn(1).getText())) {
      oriel::store::DeviceInfo info;
      info.device_id = d.at("device_id").get<std::uint32_t>();
      // A JSON null means the device has no key index and leaves the field unset. at throws if the
      // name is missing altogether.
      if (const auto& k = d.at("key_index"); !k.is_null()) info.key_index = k.get<std::uint32_t>();
      info.is_hosted = d.at("is_hosted").get<bool>();
      r.devices.push_back(info);
    }
    r.timestamp = st.getColumn(2).getInt64();
    if (!st.getColumn(3).isNull()) r.phash = st.getColumn(3).getString();
    if (r.devices.size() != 4) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreUpdateDeviceList(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  auto body = [&]() -> boost::asio::awaitable<void> {
    int i = 0;
    for (auto _ : state) {
      // The table starts empty, so the first 1000 passes write new users; after that the users
      // repeat and the writes meet rows that already exist.
      auto r = co_await store->update_device_list(device_list(i++ % kUsers));
      if (!r) state.SkipWithError("write failed");
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

// The placeholders are numbered by position: 1 to 7 are the inserted values and 8 to 12 the values
// for the update on conflict. Adding a column shifts the numbers used in raw_upsert_device_list.
constexpr const char* kRawDeviceListUpsert =
    "INSERT INTO device_registry (user_id, devices_json, timestamp, phash, device_id, updated_at, raw_id) VALUES (?, ?, "
    "?, ?, ?, ?, ?) ON CONFLICT (user_id, device_id) DO UPDATE SET devices_json = ?, timestamp = ?, phash = ?, "
    "updated_at = ?, raw_id = ?";

// One record written directly: the device list as its JSON text, then the upsert.
void raw_upsert_device_list(SQLite::Statement& st, const oriel::store::DeviceListRecord& r) {
  // ordered_json keeps the names in the order written; plain json would sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : r.devices)
    list.push_back({{"device_id", d.device_id},
                    {"key_index", d.key_index ? nlohmann::ordered_json(*d.key_index) : nlohmann::ordered_json()},
                    {"is_hosted", d.is_hosted}});
  // Bound twice without a copy below, so it must stay in scope until exec has run.
  const std::string text = list.dump();
  st.reset();
  st.bindNoCopy(1, r.user);
  // Binds the same three values for both halves of the statement: list, timestamp and phash at 2,
  // 3, 4 for the insert and at 8, 9, 10 for the update.
  for (int at : {2, 8}) {
    st.bindNoCopy(at, text);
    st.bind(at + 1, r.timestamp);
    st.bindNoCopy(at + 2, *r.phash);
  }
  st.bind(5, 1);
  st.bind(6, static_cast<std::int64_t>(1'700'000'000));
  // bind with only an index binds NULL: raw_id here for the insert, and at 12 for the update.
  st.bind(7);
  st.bind(11, static_cast<std::int64_t>(1'700'000'000));
  st.bind(12);
  st.exec();
}

void BM_RawUpdateDeviceList(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  { auto store = open_store(rt, dir.path / "session.db"); }
  auto db = raw_connection(dir.path / "session.db");
  SQLite::Statement st(*db, kRawDeviceListUpsert);
  int i = 0;
  // With no BEGIN around it, each upsert commits as its own transaction.
  for (auto _ : state) raw_upsert_device_list(st, device_list(i++ % kUsers));
  state.SetItemsProcessed(state.iterations());
}

// A usync answer's write: 100 users' records in one call, against the same upserts in
// one raw transaction. Building the records is timed in both.
constexpr int kAnswerUsers = 100;

std::vector<oriel::store::DeviceListRecord> answer_lists(int round) {
  std::vector<oriel::store::DeviceListRecord> out;
  out.reserve(kAnswerUsers);
  // Round 0 covers users 0 to 99, round 9 covers 900 to 999, and round 10 is back at 0. One answer
  // never names a user twice, because 100 is less than kUsers.
  for (int i = 0; i < kAnswerUsers; ++i) out.push_back(device_list((round * kAnswerUsers + i) % kUsers));
  return out;
}

void BM_StoreUpdateDeviceLists100(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  auto body = [&]() -> boost::asio::awaitable<void> {
    int round = 0;
    for (auto _ : state) {
      // All 100 records go in one call, which is what sets this apart from the single-record
      // benchmark above.
      auto r = co_await store->update_device_lists(answer_lists(round++));
      if (!r) state.SkipWithError("write failed");
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations() * kAnswerUsers);
}

void BM_RawUpdateDeviceLists100(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  { auto store = open_store(rt, dir.path / "session.db"); }
  auto db = raw_connection(dir.path / "session.db");
  SQLite::Statement st(*db, kRawDeviceListUpsert);
  int round = 0;
  for (auto _ : state) {
    // Held in a named variable because the upserts bind pointers into its records. It is built
    // before BEGIN, so that work is timed but falls outside the transaction.
    const auto lists = answer_lists(round++);
    db->exec("BEGIN");
    for (const auto& r : lists) raw_upsert_device_list(st, r);
    db->exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kAnswerUsers);
}

// Registered in store and raw pairs so that the results to compare print next to each other, with
// plain names in place of the template arguments. Real time is used because CPU time would leave
// out waiting on the disk or on another thread.
BENCHMARK(BM_StorePending500<false>)->Name("BM_StorePendingBatch500")->UseRealTime();
BENCHMARK(BM_RawPending500<false>)->Name("BM_RawPendingBatch500")->UseRealTime();
BENCHMARK(BM_StorePending500<true>)->Name("BM_StorePendingTake500")->UseRealTime();
BENCHMARK(BM_RawPending500<true>)->Name("BM_RawPendingTake500")->UseRealTime();
BENCHMARK(BM_StoreLidLookup<true>)->Name("BM_StoreLidByLid")->UseRealTime();
BENCHMARK(BM_RawLidLookup<true>)->Name("BM_RawLidByLid")->UseRealTime();
BENCHMARK(BM_StoreLidLookup<false>)->Name("BM_StoreLidByPhone")->UseRealTime();
BENCHMARK(BM_RawLidLookup<false>)->Name("BM_RawLidByPhone")->UseRealTime();
BENCHMARK(BM_StoreGetDevices)->UseRealTime();
BENCHMARK(BM_RawGetDevices)->UseRealTime();
BENCHMARK(BM_StoreUpdateDeviceList)->UseRealTime();
BENCHMARK(BM_RawUpdateDeviceList)->UseRealTime();
BENCHMARK(BM_StoreUpdateDeviceLists100)->UseRealTime();
BENCHMARK(BM_RawUpdateDeviceLists100)->UseRealTime();

}  // namespace
