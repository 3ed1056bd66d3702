#pragma once

// Shared helpers of the store tests: a private temporary folder per test, a runtime on
// virtual time, raw connections beside the store, and a capture of the store's log lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oriel_core/log.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel_sqlite_storage::testing {

namespace fs = std::filesystem;

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oriel-sqlite-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::int64_t scalar(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement st(db, sql);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// Lines the store logged while the capture lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    logger_ = oriel_core::log::logger("oriel_sqlite_storage::sqlite_store");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  std::vector<std::string> lines() { return sink_->last_formatted(); }
  std::size_t count_containing(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

class StoreTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_.path() / "session.db"; }

  std::shared_ptr<SqliteStore> open_store(SqliteStoreConfig config) {
    if (config.path.empty()) config.path = db_path().string();
    auto r = rt_.block_on(SqliteStore::open(std::move(config)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  std::shared_ptr<SqliteStore> open_store() { return open_store(SqliteStoreConfig{}); }
  // A store that fails at once on a lock held elsewhere and waits 200 ms for its connection.
  std::shared_ptr<SqliteStore> quick_store() {
    SqliteStoreConfig config;
    config.busy_timeout = std::chrono::milliseconds(0);
    config.acquire_timeout = std::chrono::milliseconds(200);
    return open_store(config);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }

  // A second, raw connection on the same file.
  std::unique_ptr<SQLite::Database> raw() {
    auto db = std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE);
    db->exec("PRAGMA busy_timeout = 0");
    return db;
  }

  TempDir dir_;
  oriel_core::runtime::ManualClockRuntime rt_{1'760'000'000'000};
};

}  // namespace oriel_sqlite_storage::testing
