#include "oriel_sqlite_storage/connection_pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include <SQLiteCpp/Exception.h>

#include "oriel_core/log.hpp"

namespace oriel_sqlite_storage {

namespace {

std::atomic<std::uint64_t> g_connection_serial{0};
constexpr auto kIdleLimit = std::chrono::seconds(600);
constexpr auto kLifetime = std::chrono::seconds(1800);

std::string open_name(const std::string& path) {
  constexpr std::string_view prefix = "sqlite://";
  if (path.starts_with(prefix)) return "file:" + path.substr(prefix.size());
  return path;
}

}  // namespace

DbError DbError::from(const std::exception& e) {
  const auto* se = dynamic_cast<const SQLite::Exception*>(&e);
  if (se == nullptr) return DbError(Kind::Unclassified, e.what());
  Kind kind = Kind::Unclassified;
  switch (se->getExtendedErrorCode()) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      kind = Kind::UniqueViolation;
      break;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      kind = Kind::ForeignKeyViolation;
      break;
    case SQLITE_CONSTRAINT_NOTNULL:
      kind = Kind::NotNullViolation;
      break;
    case SQLITE_CONSTRAINT_CHECK:
      kind = Kind::CheckViolation;
      break;
    default:
      break;
  }
  return DbError(kind, se->what());
}

bool DbError::is_busy_or_locked() const {
  if (kind_ != Kind::Unclassified) return false;
  const auto& m = message();
  return m.find("locked") != std::string::npos || m.find("busy") != std::string::npos;
}

const char* synchronous_pragma(Synchronous s) {
  switch (s) {
    case Synchronous::Off:
      return "OFF";
    case Synchronous::Full:
      return "FULL";
    case Synchronous::Normal:
      break;
  }
  return "NORMAL";
}

std::expected<void, oriel_core::Error> ConnectionOptions::on_acquire(SQLite::Database& db) const {
  if (connection_init && *connection_init) {
    if (auto r = (*connection_init)(db); !r) return r;
  }
  std::vector<std::string> pragmas{
      fmt::format("PRAGMA busy_timeout = {};", busy_timeout_ms),
      fmt::format("PRAGMA synchronous = {};", synchronous_pragma(synchronous)),
      fmt::format("PRAGMA cache_size = -{};", cache_size_kib),
      "PRAGMA temp_store = memory;",
      "PRAGMA foreign_keys = ON;",
  };
  if (mmap_size && *mmap_size != 0) pragmas.push_back(fmt::format("PRAGMA mmap_size = {};", *mmap_size));
  if (query_only) pragmas.emplace_back("PRAGMA query_only = 1;");
  for (const auto& p : pragmas) {
    try {
      // A PRAGMA may answer with a row; run it as a statement stepped to its end.
      SQLite::Statement st(db, p);
      while (st.executeStep()) {
      }
    } catch (const std::exception& e) {
      return std::unexpected(DbError::from(e));
    }
  }
  return {};
}

std::string ConnectionOptions::debug() const {
  const char* sync = synchronous == Synchronous::Off ? "Off" : synchronous == Synchronous::Full ? "Full" : "Normal";
  return fmt::format(
      "ConnectionOptions {{ cache_size_kib: {}, mmap_size: {}, busy_timeout_ms: {}, synchronous: {}, "
      "connection_init: {} }}",
      cache_size_kib, mmap_size ? fmt::format("Some({})", *mmap_size) : std::string("None"), busy_timeout_ms, sync,
      connection_init != nullptr);
}

Connection::Connection(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)),
      serial_(g_connection_serial.fetch_add(1, std::memory_order_relaxed) + 1),
      opened_(std::chrono::steady_clock::now()),
      last_used_(opened_) {}

Connection::~Connection() {
  if (!db_) return;
  int skips_checkpoint = 0;
  if (sqlite3_db_config(db_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &skips_checkpoint) != SQLITE_OK ||
      skips_checkpoint == 0)
    return;
  sync_log();
}

void Connection::sync_log() {
  sqlite3* db = db_->getHandle();
  // The log the connection has open, if any; one it never opened holds nothing of its own.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr)
    return;
  if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    oriel_core::log::logger("oriel_sqlite_storage::pool")->warn("syncing the write-ahead log failed: {}", sqlite3_errstr(rc));
  }
}

SQLite::Statement& Connection::prepare(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(std::string(sql), std::make_unique<SQLite::Statement>(*db_, std::string(sql))).first;
  } else {
    it->second->reset();
    it->second->clearBindings();
  }
  SQLite::Statement* st = it->second.get();
  if (std::find(used_.begin(), used_.end(), st) == used_.end()) used_.push_back(st);
  return *st;
}

bool Connection::ping() {
  try {
    auto& st = prepare("SELECT 1");
    const bool ok = st.executeStep();
    st.reset();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

int Connection::on_wal_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Connection*>(self);
  if (pages < c->checkpoint_pages_) return SQLITE_OK;
  if (c->no_wait_)
    c->checkpoint_due_ = true;
  else
    (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void Connection::checkpoint() { (void)sqlite3_wal_checkpoint(db_->getHandle(), nullptr); }

ConnectionPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

ConnectionPool::ConnectionPool(std::string path, std::uint32_t size, std::shared_ptr<const ConnectionOptions> options,
                               std::chrono::milliseconds acquire_timeout)
    : path_(std::move(path)), size_(size == 0 ? 1 : size), options_(std::move(options)),
      acquire_timeout_(acquire_timeout) {}

std::expected<std::shared_ptr<ConnectionPool>, oriel_core::Error> ConnectionPool::build(
    std::string path, std::uint32_t size, std::shared_ptr<const ConnectionOptions> options,
    std::chrono::milliseconds acquire_timeout) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path), size, std::move(options), acquire_timeout));
  for (std::uint32_t i = 0; i < pool->size_; ++i) {
    auto conn = pool->open_one();
    if (!conn) {
      oriel_core::log::logger("oriel_sqlite_storage::pool")
          ->warn("opening a connection failed: {}", conn.error().message());
      return std::unexpected(conn.error());
    }
    pool->idle_.push_back(std::move(*conn));
    ++pool->open_;
  }
  return pool;
}

std::expected<std::unique_ptr<Connection>, oriel_core::Error> ConnectionPool::open_one() const {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(open_name(path_),
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI);
  } catch (const std::exception& e) {
    return std::unexpected(DbError::from(e));
  }
  if (auto r = options_->on_acquire(*db); !r) return std::unexpected(r.error());
  auto conn = std::make_unique<Connection>(std::move(db));
  // The connection's own commit hook takes over SQLite's automatic checkpoint at the size
  // it was set to, so that a commit made without waiting can leave the checkpoint to a
  // thread that may wait.
  try {
    SQLite::Statement st(conn->db(), "PRAGMA wal_autocheckpoint");
    if (st.executeStep()) conn->checkpoint_pages_ = st.getColumn(0).getInt();
  } catch (const std::exception& e) {
    return std::unexpected(DbError::from(e));
  }
  if (conn->checkpoint_pages_ > 0) sqlite3_wal_hook(conn->db().getHandle(), &Connection::on_wal_commit, conn.get());
  return conn;
}

std::expected<ConnectionPool::Lease, oriel_core::Error> ConnectionPool::checkout(std::unique_lock<std::mutex>& lk) {
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  lk.unlock();
  const auto now = std::chrono::steady_clock::now();
  bool healthy = now - conn->last_used_ < kIdleLimit && now - conn->opened_ < kLifetime;
  if (healthy) healthy = conn->ping();
  if (!healthy) {
    conn.reset();
    auto fresh = open_one();
    if (!fresh) {
      std::lock_guard g(mutex_);
      --open_;
      cv_.notify_one();
      return std::unexpected(fresh.error());
    }
    conn = std::move(*fresh);
  }
  return Lease(shared_from_this(), std::move(conn));
}

std::expected<ConnectionPool::Lease, oriel_core::Error> ConnectionPool::acquire() {
  std::unique_lock lk(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + acquire_timeout_;
  while (idle_.empty()) {
    if (open_ < size_) {
      // A connection was dropped earlier: open its replacement now.
      ++open_;
      lk.unlock();
      auto fresh = open_one();
      if (!fresh) {
        std::lock_guard g(mutex_);
        --open_;
        return std::unexpected(fresh.error());
      }
      return Lease(shared_from_this(), std::move(*fresh));
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty())
      return std::unexpected(oriel_core::Error("pool timed out while waiting for an open connection"));
  }
  return checkout(lk);
}

std::optional<ConnectionPool::Lease> ConnectionPool::try_acquire() {
  std::unique_lock lk(mutex_);
  if (idle_.empty()) return std::nullopt;
  auto lease = checkout(lk);
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

std::optional<ConnectionPool::Lease> ConnectionPool::try_acquire_now() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lk(mutex_);
    if (idle_.empty()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const Connection& last = *idle_.back();
    if (now - last.last_used_ >= kIdleLimit || now - last.opened_ >= kLifetime) return std::nullopt;
    conn = std::move(idle_.back());
    idle_.pop_back();
  }
  if (!conn->ping()) {
    give_back(std::move(conn));
    return std::nullopt;
  }
  sqlite3_busy_timeout(conn->db().getHandle(), 0);
  conn->no_wait_ = true;
  return Lease(shared_from_this(), std::move(conn));
}

std::size_t ConnectionPool::open_count() const {
  std::lock_guard lk(mutex_);
  return open_;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn) {
  // A statement left mid-step would keep its read snapshot open; end every one used.
  for (auto* st : conn->used_) st->tryReset();
  conn->used_.clear();
  // A transaction that neither committed nor rolled back must not reach the next user; a
  // connection that cannot even roll back is closed (which ends the transaction) and
  // replaced at a later checkout.
  if (sqlite3_get_autocommit(conn->db().getHandle()) == 0) {
    (void)sqlite3_exec(conn->db().getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(conn->db().getHandle()) == 0) {
      conn.reset();
      {
        std::lock_guard lk(mutex_);
        --open_;
      }
      cv_.notify_one();
      return;
    }
  }
  if (conn->no_wait_) {
    sqlite3_busy_timeout(conn->db().getHandle(), static_cast<int>(options_->busy_timeout_ms));
    conn->no_wait_ = false;
  }
  conn->last_used_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mutex_);
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

}  // namespace oriel_sqlite_storage
