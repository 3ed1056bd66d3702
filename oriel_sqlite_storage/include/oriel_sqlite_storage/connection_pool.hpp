#pragma once

// The store's own small pool of SQLite connections. Every connection is opened and set up
// when the pool is built; a checkout waits at most the pool's acquire timeout, tests the
// connection with a trivial query and replaces it when the test fails or when it has been
// idle for 10 minutes or open for 30 minutes.
//
// Threads: every member may be used from any thread at once. A Lease keeps its pool alive
// and gives the connection back when destroyed; use a connection on one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "oriel_core/error.hpp"

namespace oriel_sqlite_storage {

// A database failure: its class (only Unclassified failures can be retried) and SQLite's
// message as this error's text.
class DbError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    UniqueViolation,
    ForeignKeyViolation,
    UnableToSendCommand,
    SerializationFailure,
    ReadOnlyTransaction,
    NotNullViolation,
    CheckViolation,
    ClosedConnection,
    Unclassified,
    RestrictViolation,
    ExclusionViolation,
  };
  DbError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  // Classifies an exception of the SQLite wrapper by its extended result code.
  static DbError from(const std::exception& e);
  Kind kind() const noexcept { return kind_; }
  // Unclassified with "locked" or "busy" in its text.
  bool is_busy_or_locked() const;

 private:
  Kind kind_;
};

enum class Synchronous : std::uint8_t { Off, Normal, Full };
// "OFF", "NORMAL", "FULL".
const char* synchronous_pragma(Synchronous s);

using ConnectionInit = std::function<std::expected<void, oriel_core::Error>(SQLite::Database&)>;

// Set-up of every connection a pool opens; immutable once built.
struct ConnectionOptions {
  std::uint32_t cache_size_kib = 512;
  std::optional<std::uint64_t> mmap_size;
  std::uint64_t busy_timeout_ms = 30'000;
  Synchronous synchronous = Synchronous::Normal;
  std::shared_ptr<const ConnectionInit> connection_init;
  bool query_only = false;

  // Runs the init hook, then the connection PRAGMAs in their fixed order; the first
  // failure rejects the connection.
  std::expected<void, oriel_core::Error> on_acquire(SQLite::Database& db) const;
  // "ConnectionOptions { cache_size_kib: .., mmap_size: .., busy_timeout_ms: ..,
  // synchronous: .., connection_init: true|false }".
  std::string debug() const;
};

// One pooled connection with its prepared statements, kept for the connection's life.
class Connection {
 public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  // A connection set to close without a checkpoint syncs its write-ahead log first, so
  // its commits are on disk when it closes, as the skipped checkpoint would leave them.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  SQLite::Database& db() { return *db_; }
  // Tells this connection apart from every other one the process opened, one closed before
  // included.
  std::uint64_t serial() const { return serial_; }
  // The cached statement for `sql`, reset and with its bindings cleared.
  SQLite::Statement& prepare(std::string_view sql);
  // The checkout test: a trivial query on a statement kept prepared.
  bool ping();
  // True once when a commit made while the connection did not wait on locks left the
  // write-ahead log at its checkpoint size; the caller then checkpoints on a thread that
  // may wait (checkpoint).
  bool take_checkpoint_due() { return std::exchange(checkpoint_due_, false); }
  // A passive checkpoint of the write-ahead log, as SQLite's automatic one does.
  void checkpoint();
  // Syncs the write-ahead log this connection has open, if any, so that the commits in it
  // are on disk; a failure is logged.
  void sync_log();

 private:
  friend class ConnectionPool;
  // Checkpoints at commit like SQLite's automatic checkpoint, unless the connection is set
  // not to wait: then it only notes that one is due.
  static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages);
  std::unique_ptr<SQLite::Database> db_;
  std::uint64_t serial_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>, TextHash, std::equal_to<>> statements_;
  std::vector<SQLite::Statement*> used_;  // prepared since the last checkout
  std::chrono::steady_clock::time_point opened_;
  std::chrono::steady_clock::time_point last_used_;
  int checkpoint_pages_ = 0;  // the automatic checkpoint's size; 0: none
  bool no_wait_ = false;      // leased by try_acquire_now
  bool checkpoint_due_ = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  class Lease {
   public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Opens `size` connections on `path` (read-write, created if missing, URI names
  // accepted, a leading "sqlite://" read as "file:"), each set up by `options`.
  static std::expected<std::shared_ptr<ConnectionPool>, oriel_core::Error> build(
      std::string path, std::uint32_t size, std::shared_ptr<const ConnectionOptions> options,
      std::chrono::milliseconds acquire_timeout);

  // Waits at most the acquire timeout for a connection.
  std::expected<Lease, oriel_core::Error> acquire();
  // A connection only if one is idle at this moment.
  std::optional<Lease> try_acquire();
  // A connection for a job run at once on a thread that must not wait: only an idle one
  // that passes the checkout test and is not due for replacement (the waiting checkout
  // replaces it), set so that a locked or busy database fails at once instead of being
  // waited for. Given back, it waits on locks as configured again.
  std::optional<Lease> try_acquire_now();
  // Connections currently open (idle and leased).
  std::size_t open_count() const;

 private:
  ConnectionPool(std::string path, std::uint32_t size, std::shared_ptr<const ConnectionOptions> options,
                 std::chrono::milliseconds acquire_timeout);
  std::expected<std::unique_ptr<Connection>, oriel_core::Error> open_one() const;
  std::expected<Lease, oriel_core::Error> checkout(std::unique_lock<std::mutex>& lk);
  void give_back(std::unique_ptr<Connection> conn);

  std::string path_;
  std::uint32_t size_;
  std::shared_ptr<const ConnectionOptions> options_;
  std::chrono::milliseconds acquire_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

}  // namespace oriel_sqlite_storage
