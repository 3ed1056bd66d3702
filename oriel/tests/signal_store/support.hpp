#pragma once

// Shared fixture of the Signal store tests: one party is a session database in a private
// temporary folder (SqliteStore behind the failure-injecting decorator), its device record
// through the persistence manager, the Signal store cache, the adapters and the flush
// controller, all on a virtual-time runtime. `restart` drops everything but the file.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "oriel/signal_store/adapters.hpp"
#include "oriel/signal_store/signal_cache.hpp"
#include "oriel/signal_store/signal_flush.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "sample_record.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel::signal_store::testing {

namespace fs = std::filesystem;
using oriel::testing::FaultyBackend;
using oriel_core::runtime::ManualClockRuntime;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oriel-signal-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline store::StoreError store_failure(const char* text = "disk I/O error") {
  return store::StoreError::database(oriel_core::Error(text));
}

struct Party {
  Party(ManualClockRuntime& rt, fs::path file, std::size_t max_entries = SignalStoreCache::kDefaultMaxEntries)
      : rt_(rt), file_(std::move(file)), max_entries_(max_entries) {
    open();
  }

  void open() {
    auto opened = rt_.block_on(oriel_sqlite_storage::SqliteStore::open(file_.string()));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    sqlite = *opened;
    faulty = std::make_shared<FaultyBackend>(sqlite);
    auto pm = rt_.block_on(store::PersistenceManager::create(faulty));
    EXPECT_TRUE(pm.has_value());
    persistence = *pm;
    // The device row is written, so a restart finds the same account keys.
    auto touch = [](store::Device&) {};
    rt_.block_on(persistence->modify_device(touch));
    EXPECT_TRUE(rt_.block_on(persistence->flush()).has_value());
    cache = SignalStoreCache::with_max_entries(max_entries_);
    SignalFlushController::Options o;
    o.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
    o.cache = cache;
    o.persistence = persistence;
    o.connection_generation = generation;
    controller = SignalFlushController::create(std::move(o));
    controller->set_owner(owner);
  }

  // A new incarnation of the client on the same file: every unflushed change is lost.
  void restart() {
    controller.reset();
    cache.reset();
    persistence.reset();
    faulty.reset();
    sqlite.reset();
    open();
  }

  AdapterHandles handles() const { return {persistence->device(), cache, nullptr}; }
  SignalProtocolStoreAdapter adapter() const { return SignalProtocolStoreAdapter(handles()); }
  std::shared_ptr<store::SignalStore> backend() const { return faulty; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }

  ManualClockRuntime& rt_;
  fs::path file_;
  std::size_t max_entries_;
  std::shared_ptr<void> owner = std::make_shared<int>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> sqlite;
  std::shared_ptr<FaultyBackend> faulty;
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<SignalStoreCache> cache;
  std::shared_ptr<SignalFlushController> controller;
};

class SignalStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }
  fs::path db(const std::string& name = "session.db") const { return dir_.path() / name; }

  TempDir dir_;
  ManualClockRuntime rt_{1'760'000'000'000};
};


inline ProtocolAddress addr(std::string_view user, std::uint32_t device = 0) {
  std::string name(user);
  if (device != 0) name += ":" + std::to_string(device);
  name += "@c.dezuzuvu.net";
  return ProtocolAddress(name, oriel_signal::DeviceId{0});
}

}  // namespace oriel::signal_store::testing
