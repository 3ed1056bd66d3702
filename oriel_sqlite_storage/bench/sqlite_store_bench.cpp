// Session writes and reads, single identity writes and reads, sender-key reads and a
// 1,000-identity batch, through the store against a raw prepared-statement loop on the same
// table with the same connection settings.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bench_support.hpp"

namespace {

using oriel_sqlite_storage::SqliteStore;
using namespace oriel_sqlite_storage::bench;

// Cycles through 1,000 distinct addresses: i = 0 and i = 1000 both give the number 15550000000,
// and i = 1234 gives 15550000234. Reads over a table filled with 0 to 999 therefore find their row
// at whatever iteration count the library picks, and single writes insert during the first 1,000
// iterations and update the same rows afterwards.
std::string address(std::int64_t i) { return std::to_string(15550000000 + i % 1000) + "@s.dezuzuvu.net"; }

// Lives for the whole program, which lets the raw loops bind its bytes by pointer.
const std::vector<std::uint8_t> kRecord(512, 0xAB);

void BM_StorePutSession(benchmark::State& state) {
  // Locals are destroyed in reverse order, so the store goes first, then the runtime, and the
  // folder holding the database file last. Keep this declaration order.
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  // The timed loop sits inside the coroutine, so block_on is entered once and its cost is not paid
  // per iteration. The coroutine reads its captures through the closure, so the lambda must stay a
  // named local that outlives the block_on call below.
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::int64_t i = 0;
    for (auto _ : state) {
      auto r = co_await store->put_session(address(i++), kRecord);
      if (!r) state.SkipWithError("put failed");
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPutSession(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  { auto store = open_store(rt, dir.path / "session.db"); }
  // The store opened and closed just above has already created the tables. That has to come first,
  // because SQLite resolves table names when the statement below is prepared.
  auto db = raw_connection(dir.path / "session.db");
  // The record appears twice, as the inserted value and as the update value, hence four parameters
  // for three columns. Nothing here opens a transaction, so each exec is its own commit.
  SQLite::Statement st(*db,
                       "INSERT INTO sessions (address, record, device_id) VALUES (?, ?, ?) ON CONFLICT (address, "
                       "device_id) DO UPDATE SET record = ?");
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string a = address(i++);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binds.
    st.reset();
    // Only the pointer is bound, so the string must stay alive until exec has run; a temporary
    // passed here would dangle.
    st.bindNoCopy(1, a);
    st.bindNoCopy(2, kRecord.data(), static_cast<int>(kRecord.size()));
    st.bind(3, 1);
    st.bindNoCopy(4, kRecord.data(), static_cast<int>(kRecord.size()));
    st.exec();
  }
  state.SetItemsProcessed(state.iterations());
}

// Writes indexes 0 to 999, exactly the set address() cycles through. The batch result is dropped,
// so a failed fill first shows as a failed read in the timed loop.
void fill_sessions(oriel_core::runtime::AsyncRuntime& rt, SqliteStore& store) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> batch;
  for (int i = 0; i < 1000; ++i) batch.emplace_back(address(i), kRecord);
  (void)rt.block_on(store.put_sessions_batch(std::move(batch)));
}

void BM_StoreGetSession(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  fill_sessions(rt, *store);
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::int64_t i = 0;
    for (auto _ : state) {
      auto r = co_await store->get_session(address(i++));
      // Two separate failures: the outer test catches a store error, the inner one a read that
      // worked but found no row. A missing row would otherwise be timed as a fast read.
      if (!r || !*r) state.SkipWithError("get failed");
      benchmark::DoNotOptimize(r);
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

// The same read on the direct path (no store permit), to show what the permit costs.
void BM_StoreGetSenderKeyDirect(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> batch;
  for (int i = 0; i < 1000; ++i) batch.emplace_back(address(i), kRecord);
  (void)rt.block_on(store->put_sender_keys_batch(std::move(batch)));
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::int64_t i = 0;
    for (auto _ : state) {
      auto r = co_await store->get_sender_key(address(i++));
      if (!r || !*r) state.SkipWithError("get failed");
      benchmark::DoNotOptimize(r);
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

// The raw twin of a record read by address: `sql` selects the record of (address, device).
void raw_record_reads(benchmark::State& state, SQLite::Database& db, const char* sql) {
  // Prepared once outside the timed loop, so the loop measures reset, bind, step and copy but not
  // SQL compilation.
  SQLite::Statement st(db, sql);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string a = address(i++);
    // Also ends the previous iteration's read: the step stopped on a row, and until the reset the
    // statement stays active and its blob pointer stays in use.
    st.reset();
    st.bindNoCopy(1, a);
    // The rows were written through the store, so this must equal the device id the store wrote
    // them under, or no row matches.
    st.bind(2, 1);
    if (!st.executeStep()) state.SkipWithError("get failed");
    const auto* p = static_cast<const std::uint8_t*>(st.getColumn(0).getBlob());
    // The blob pointer is valid only until the statement is stepped or reset. Copying it into a
    // vector also matches the store's reads, which hand back bytes the caller owns.
    std::vector<std::uint8_t> out(p, p + st.getColumn(0).getBytes());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawGetSession(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  {
    // The inner scope closes the store before the raw connection opens, so the timed reads run
    // without the store's own connections on the file.
    auto store = open_store(rt, dir.path / "session.db");
    fill_sessions(rt, *store);
  }
  auto db = raw_connection(dir.path / "session.db");
  raw_record_reads(state, *db, "SELECT record FROM sessions WHERE address = ? AND device_id = ? LIMIT 1");
}

// The sender-key read of BM_StoreGetSenderKeyDirect, written directly.
void BM_RawGetSenderKey(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  {
    auto store = open_store(rt, dir.path / "session.db");
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> batch;
    for (int i = 0; i < 1000; ++i) batch.emplace_back(address(i), kRecord);
    (void)rt.block_on(store->put_sender_keys_batch(std::move(batch)));
  }
  auto db = raw_connection(dir.path / "session.db");
  raw_record_reads(state, *db, "SELECT record FROM sender_keys WHERE address = ? AND device_id = ? LIMIT 1");
}

// The raw loops bind and copy exactly 32 bytes of this type, so its size and those literals must
// change together.
oriel::store::IdentityKeyBytes identity_key() {
  oriel::store::IdentityKeyBytes key{};
  key.fill(7);
  return key;
}

void BM_StorePutIdentity(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  const auto key = identity_key();
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::int64_t i = 0;
    for (auto _ : state) {
      auto r = co_await store->put_identity(address(i++), key);
      if (!r) state.SkipWithError("put failed");
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

// The raw batch benchmark spells out the same statement, so a change to the columns or the
// conflict target has to be made in both places.
constexpr const char* kRawIdentityUpsert =
    "INSERT INTO identities (address, key, device_id) VALUES (?, ?, ?) ON CONFLICT (address, device_id) DO UPDATE "
    "SET key = ?";

void BM_RawPutIdentity(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  { auto store = open_store(rt, dir.path / "session.db"); }
  auto db = raw_connection(dir.path / "session.db");
  // Declared after the connection so that it is finalized before the connection closes.
  SQLite::Statement st(*db, kRawIdentityUpsert);
  const auto key = identity_key();
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string a = address(i++);
    st.reset();
    st.bindNoCopy(1, a);
    st.bindNoCopy(2, key.data(), 32);
    st.bind(3, 1);
    st.bindNoCopy(4, key.data(), 32);
    st.exec();
  }
  state.SetItemsProcessed(state.iterations());
}

// The identity counterpart of fill_sessions, with the same index range and the same dropped
// result.
void fill_identities(oriel_core::runtime::AsyncRuntime& rt, SqliteStore& store) {
  std::vector<std::pair<std::string, oriel::store::IdentityKeyBytes>> batch;
  for (int i = 0; i < 1000; ++i) batch.emplace_back(address(i), identity_key());
  (void)rt.block_on(store.put_identities_batch(std::move(batch)));
}

void BM_StoreLoadIdentity(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  fill_identities(rt, *store);
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::int64_t i = 0;
    for (auto _ : state) {
      auto r = co_await store->load_identity(address(i++));
      if (!r || !*r) state.SkipWithError("load failed");
      benchmark::DoNotOptimize(r);
    }
  };
  rt.block_on(body());
  state.SetItemsProcessed(state.iterations());
}

void BM_RawLoadIdentity(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  {
    auto store = open_store(rt, dir.path / "session.db");
    fill_identities(rt, *store);
  }
  auto db = raw_connection(dir.path / "session.db");
  SQLite::Statement st(*db, "SELECT key FROM identities WHERE address = ? AND device_id = ? LIMIT 1");
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string a = address(i++);
    st.reset();
    st.bindNoCopy(1, a);
    st.bind(2, 1);
    if (!st.executeStep() || st.getColumn(0).getBytes() != 32) state.SkipWithError("load failed");
    // The key is copied out into a fresh value, since the column's memory belongs to the statement
    // and is gone after the next reset.
    oriel::store::IdentityKeyBytes key{};
    std::memcpy(key.data(), st.getColumn(0).getBlob(), 32);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreIdentityBatch1000(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto store = open_store(rt, dir.path / "session.db");
  oriel::store::IdentityKeyBytes key{};
  key.fill(7);
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      // Rebuilt in every iteration because the call consumes the vector by move. Building 1,000
      // pairs is therefore part of the measured time.
      std::vector<std::pair<std::string, oriel::store::IdentityKeyBytes>> batch;
      batch.reserve(1000);
      for (int i = 0; i < 1000; ++i) batch.emplace_back(address(i), key);
      auto r = co_await store->put_identities_batch(std::move(batch));
      if (!r) state.SkipWithError("batch failed");
    }
  };
  rt.block_on(body());
  // One iteration writes 1,000 identities, so the rate is per identity: 20 iterations count as
  // 20,000 items, comparable with the single-write benchmarks.
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_RawIdentityBatch1000(benchmark::State& state) {
  Folder dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  { auto store = open_store(rt, dir.path / "session.db"); }
  auto db = raw_connection(dir.path / "session.db");
  SQLite::Statement st(*db,
                       "INSERT INTO identities (address, key, device_id) VALUES (?, ?, ?) ON CONFLICT (address, "
                       "device_id) DO UPDATE SET key = ?");
  oriel::store::IdentityKeyBytes key{};
  key.fill(7);
  for (auto _ : state) {
    // Built inside the timed loop, as the store's batch is, so both sides pay for making the
    // address strings. The vector also keeps each string alive while its pointer is bound.
    std::vector<std::string> addresses;
    addresses.reserve(1000);
    for (int i = 0; i < 1000; ++i) addresses.push_back(address(i));
    // One transaction around all 1,000 rows, as the store does for a batch. Without it each row
    // would commit separately and the comparison would mostly measure commits.
    db->exec("BEGIN");
    for (const auto& a : addresses) {
      st.reset();
      st.bindNoCopy(1, a);
      st.bindNoCopy(2, key.data(), 32);
      st.bind(3, 1);
      st.bindNoCopy(4, key.data(), 32);
      st.exec();
    }
    db->exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Wall-clock time is used because the store may run a job on another thread, and the benchmark
// thread's CPU time would miss that work and the wait for it. Each store benchmark is registered
// right before its raw twin, so their results appear next to each other.
BENCHMARK(BM_StorePutSession)->UseRealTime();
BENCHMARK(BM_RawPutSession)->UseRealTime();
BENCHMARK(BM_StoreGetSession)->UseRealTime();
BENCHMARK(BM_RawGetSession)->UseRealTime();
BENCHMARK(BM_StoreGetSenderKeyDirect)->UseRealTime();
BENCHMARK(BM_RawGetSenderKey)->UseRealTime();
BENCHMARK(BM_StorePutIdentity)->UseRealTime();
BENCHMARK(BM_RawPutIdentity)->UseRealTime();
BENCHMARK(BM_StoreLoadIdentity)->UseRealTime();
BENCHMARK(BM_RawLoadIdentity)->UseRealTime();
BENCHMARK(BM_StoreIdentityBatch1000)->UseRealTime();
BENCHMARK(BM_RawIdentityBatch1000)->UseRealTime();

}  // namespace
