/*
 * Builds a complete LID-PN environment for one test client and wraps its coroutine calls so that
 * tests can make them synchronously. The runtime and the temporary folder come first, then the
 * SQLite store with its account row, then a decorator over that store, and last the caches, which
 * share one topology. Code under test receives the caches and the decorator through parts(), so
 * failures injected there reach it while direct reads through the store do not. Teardown releases
 * the database before its folder is deleted.
 */
#pragma once

// The LID-PN cache, device topology and registry cache of one client, over a session
// database in a private temporary folder (behind a decorator that can be told to fail), on
// a runtime with virtual time.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace lid_pn_test {

using oriel::device_registry::RegistryParts;
using oriel::device_topology::DeviceRegistryCache;
using oriel::device_topology::DeviceTopology;
using oriel::lid_pn_cache::LearningSource;
using oriel::lid_pn_cache::LidPnCache;
using oriel::lid_pn_cache::LidPnEntry;
using oriel::store::DeviceInfo;
using oriel::store::DeviceListRecord;
using oriel::store::StoreError;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "oriel-lid-pn-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw a filesystem error.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Members initialise in declaration order, and that order matters: open_store() needs rt and dir,
// and backend and registry need store and topology.
struct Client {
  oriel_core::runtime::ManualClockRuntime rt;
  TempDir dir;
  std::shared_ptr<oriel::store::Backend> store = open_store();
  std::shared_ptr<oriel::testing::FaultyBackend> backend = std::make_shared<oriel::testing::FaultyBackend>(store);
  std::shared_ptr<DeviceTopology> topology = DeviceTopology::create();
  std::shared_ptr<LidPnCache> lid_pn = LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  std::shared_ptr<DeviceRegistryCache> registry =
      DeviceRegistryCache::from_config(oriel::cache_config::CacheConfig{}, topology);

  Client() { lid_pn->attach_topology(topology); }
  ~Client() {
    // The store's blocking jobs finish before the folder goes.
    backend.reset();
    store.reset();
  }

  std::shared_ptr<oriel::store::Backend> open_store() {
    // Blocking here lets the store be a plain member initialiser; a failed open or account
    // creation throws and ends the test's construction.
    auto s = rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir.path() / "session.db").string()));
    if (!s) throw std::runtime_error("cannot open the session database: " + s.error().chain_text());
    auto account = rt.block_on((*s)->create());  // the account row the LID mappings belong to
    if (!account) throw std::runtime_error("cannot create the account row: " + account.error().chain_text());
    return *s;
  }

  // Hands out the decorator and not the bare store, so a failure armed on backend is seen by
  // whatever works on these parts.
  RegistryParts parts() const { return RegistryParts{lid_pn, registry, backend}; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // Drives the coroutine to its end on the calling thread's behalf and returns its result, so it
    // belongs in test code and not inside a coroutine on rt.
    return rt.block_on(std::move(a));
  }
  void add(std::string lid, std::string pn, std::int64_t created_at, LearningSource s = LearningSource::Usync) {
    run(lid_pn->add(LidPnEntry::with_timestamp(lid, pn, created_at, s)));
  }
  void mark(std::string pn, std::string lid) { run(lid_pn->mark_persisted(pn, lid)); }
  std::optional<std::string> current_lid(std::string pn) { return run(lid_pn->get_current_lid(pn)); }
  std::optional<std::string> phone_of(std::string lid) { return run(lid_pn->get_phone_number(lid)); }
};

inline DeviceListRecord record(std::string user, std::initializer_list<std::uint32_t> ids, std::int64_t ts = 100) {
  DeviceListRecord r;
  r.user = std::move(user);
  for (auto id : ids) r.devices.push_back(DeviceInfo{id, std::nullopt, false});
  r.timestamp = ts;
  return r;
}

inline StoreError store_failure(const char* what) { return StoreError::validation(what); }

}  // namespace lid_pn_test
