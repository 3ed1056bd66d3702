#pragma once

// A linked client assembled on a session database (WAL) in a fresh temporary folder, on a
// current-thread runtime; not connected. The folder goes with it.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "oriel/client/client.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel_bench {

struct SessionClient {
  SessionClient() {
    std::string t = (std::filesystem::temp_directory_path() / "oriel-session-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    store = *rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir / "session.db").string()));
    auto pm = *rt.block_on(oriel::store::PersistenceManager::create(store));
    rt.block_on(pm->modify_device([this](oriel::store::Device& d) { d.pn = own; }));
    client = oriel::client::Client::assemble(oriel::testing::linked_client_parts({nullptr, pm}, nullptr, rt.handle()));
  }
  ~SessionClient() {
    client->signal_shutdown_sync();
    client.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  oriel_core::runtime::CurrentThreadRuntime rt{1};
  std::filesystem::path dir;
  oriel_binary::Jid own = oriel_binary::Jid::pn("15550009999").with_device(4);
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> store;
  std::shared_ptr<oriel::client::Client> client;
};

}  // namespace oriel_bench
