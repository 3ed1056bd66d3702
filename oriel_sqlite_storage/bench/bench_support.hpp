#pragma once

// Helpers of the store benchmarks: a temporary folder, a store on a file in it, and a raw
// connection with the store's own settings on that file.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>

#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel_sqlite_storage::bench {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "oriel-sqlite-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

inline std::shared_ptr<SqliteStore> open_store(oriel_core::runtime::AsyncRuntime& rt, const fs::path& file) {
  auto r = rt.block_on(SqliteStore::open(file.string()));
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

// A raw connection with the store's own settings, on a store-made file.
inline std::unique_ptr<SQLite::Database> raw_connection(const fs::path& file) {
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
  db->exec(
      "PRAGMA busy_timeout = 30000; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512; PRAGMA temp_store = "
      "memory; PRAGMA foreign_keys = ON;");
  return db;
}

}  // namespace oriel_sqlite_storage::bench
