// Costs of the Signal store cache against the plain operations that bound them:
// (a) a try_has_session hit and a checkout plus commit of a cached session, against an
//     uncontended async mutex lock/unlock and a record move (allocations counted);
// (b) a flush of 100 dirty sessions into a WAL session database, against raw SQLite
//     writing the same rows in one transaction;
// (c) a session_lock_for hit, against a PortableCache::get.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "oriel/signal_store/adapters.hpp"
#include "oriel/signal_store/signal_cache.hpp"
#include "oriel/signal_store/signal_flush.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_signal/protocol/session_checkout.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "../../tests/signal_store/sample_record.hpp"
#include "../alloc_count.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


namespace {

namespace fs = std::filesystem;
using namespace oriel::signal_store;
using oriel_core::runtime::CurrentThreadRuntime;
using oriel::signal_store::testing::sample_record;

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "oriel-signal-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};


ProtocolAddress peer(int i) {
  return ProtocolAddress(std::to_string(15550000000LL + i) + "@c.dezuzuvu.net", oriel_signal::DeviceId{0});
}

void count_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(oriel_bench::process_allocs() - before), benchmark::Counter::kAvgIterations);
}

// ---- (a) ----

void BM_TryHasSessionHit(benchmark::State& state) {
  CurrentThreadRuntime rt(1);
  auto cache = SignalStoreCache::with_max_entries(2000);
  const auto a = peer(1);
  rt.block_on(cache->put_session(a, sample_record()));
  const auto before = oriel_bench::process_allocs();
  for (auto _ : state) benchmark::DoNotOptimize(cache->try_has_session(a));
  count_allocs(state, before);
}

void BM_CheckoutCommitCached(benchmark::State& state) {
  CurrentThreadRuntime rt(1);
  auto cache = SignalStoreCache::with_max_entries(2000);
  const auto a = peer(1);
  rt.block_on(cache->put_session(a, sample_record()));
  const auto before = oriel_bench::process_allocs();
  for (auto _ : state) {
    auto loan = cache->try_checkout_session(a);
    auto& l = **loan;
    auto back = cache->restore_session_from_checkout(a, std::move(*l.record), l.token, l.epoch, true);
    benchmark::DoNotOptimize(back);
  }
  count_allocs(state, before);
}

// The same through the Signal layer's checkout and the session adapter (the record moves
// out and back).
void BM_SessionCheckoutCommitViaAdapter(benchmark::State& state) {
  CurrentThreadRuntime rt(1);
  auto backend = std::make_shared<oriel::testing::InMemoryBackend>();
  oriel::store::DeviceRwLockWrapper device(oriel::store::BoundDevice{oriel::store::Device::create(), backend});
  auto cache = SignalStoreCache::with_max_entries(2000);
  SessionAdapter store(AdapterHandles{device, cache, nullptr});
  const auto a = peer(1);
  rt.block_on(cache->put_session(a, sample_record()));
  const auto before = oriel_bench::process_allocs();
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto c = co_await oriel_signal::protocol::SessionCheckout::load(store, a);
      auto done = co_await (*c)->commit();
      benchmark::DoNotOptimize(done);
    }
  };
  rt.block_on(body());
  count_allocs(state, before);
}

void BM_MutexLockUnlockUncontended(benchmark::State& state) {
  CurrentThreadRuntime rt(1);
  oriel_core::sync::Mutex m;
  const auto before = oriel_bench::process_allocs();
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  };
  rt.block_on(body());
  count_allocs(state, before);
}

void BM_RecordMove(benchmark::State& state) {
  SessionRecord a = sample_record();
  const auto before = oriel_bench::process_allocs();
  for (auto _ : state) {
    SessionRecord b = std::move(a);
    benchmark::DoNotOptimize(b);
    a = std::move(b);
  }
  count_allocs(state, before);
}

// ---- (b) ----

constexpr int kDirty = 100;

void BM_FlushDirtySessions(benchmark::State& state) {
  Folder dir;
  CurrentThreadRuntime rt(1);
  auto store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir.path / "session.db").string()));
  auto cache = SignalStoreCache::with_max_entries(2000);
  const SessionRecord record = sample_record();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kDirty; ++i) rt.block_on(cache->put_session(peer(i), record));
    state.ResumeTiming();
    auto r = rt.block_on(cache->flush(store));
    if (!r) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * kDirty);
}

void BM_RawWriteSessionsOneTransaction(benchmark::State& state) {
  Folder dir;
  CurrentThreadRuntime rt(1);
  { auto store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir.path / "session.db").string())); }
  SQLite::Database db((dir.path / "session.db").string(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 30000; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512;");
  SQLite::Statement st(db,
                       "INSERT INTO sessions (address, record, device_id) VALUES (?, ?, ?) ON CONFLICT (address, "
                       "device_id) DO UPDATE SET record = ?");
  std::vector<std::uint8_t> bytes;
  sample_record().serialize_into_for_store(bytes, new_store_incarnation());
  std::vector<std::string> keys;
  for (int i = 0; i < kDirty; ++i) keys.emplace_back(peer(i).as_str());
  for (auto _ : state) {
    db.exec("BEGIN");
    for (const auto& k : keys) {
      st.reset();
      st.bindNoCopy(1, k);
      st.bindNoCopy(2, bytes.data(), static_cast<int>(bytes.size()));
      st.bind(3, 1);
      st.bindNoCopy(4, bytes.data(), static_cast<int>(bytes.size()));
      st.exec();
    }
    db.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kDirty);
}

// What the flush spends on serialising the records (part of the flush, not of the raw loop).
void BM_SerializeDirtySessions(benchmark::State& state) {
  const SessionRecord record = sample_record();
  const auto incarnation = new_store_incarnation();
  for (auto _ : state) {
    for (int i = 0; i < kDirty; ++i) {
      std::vector<std::uint8_t> bytes;
      record.serialize_into_for_store(bytes, incarnation);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDirty);
}

// ---- (c) ----

void BM_SessionLockForHit(benchmark::State& state) {
  CurrentThreadRuntime rt(1);
  SignalFlushController::Options o;
  o.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  o.cache = SignalStoreCache::with_max_entries(2000);
  auto controller = SignalFlushController::create(o);
  const std::string key(peer(1).as_str());
  rt.block_on(controller->session_lock_for(key));
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await controller->session_lock_for(key));
  };
  rt.block_on(body());
}

void BM_PortableCacheGet(benchmark::State& state) {
  CurrentThreadRuntime rt(1);
  auto cache = oriel::cache_config::build_plain_cache<std::string, std::shared_ptr<oriel_core::sync::Mutex>>(10000);
  const std::string key(peer(1).as_str());
  rt.block_on(cache.insert(key, std::make_shared<oriel_core::sync::Mutex>()));
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await cache.get(key));
  };
  rt.block_on(body());
}

BENCHMARK(BM_TryHasSessionHit);
BENCHMARK(BM_CheckoutCommitCached);
BENCHMARK(BM_SessionCheckoutCommitViaAdapter);
BENCHMARK(BM_MutexLockUnlockUncontended);
BENCHMARK(BM_RecordMove);
BENCHMARK(BM_FlushDirtySessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWriteSessionsOneTransaction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializeDirtySessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionLockForHit);
BENCHMARK(BM_PortableCacheGet);

}  // namespace
