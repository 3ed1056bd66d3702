#pragma once

// Private to the store's sources: how an operation's SQL reaches a pooled connection (the
// three call paths of SqliteStore), the job result type and the statement helpers every
// table's source shares.

#include <sqlite3.h>

#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "oriel_core/log.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel_sqlite_storage {

namespace detail {

using oriel_core::Error;
using oriel_core::runtime::Runtime;

inline constexpr const char* kLogTarget = "oriel_sqlite_storage::sqlite_store";
inline constexpr int kAttempts = 6;
inline constexpr std::size_t kInChunk = 900;
// Batches of at most this many entries may run at once on the calling thread: they take
// well under a few milliseconds, and the hand-off to a blocking thread and back costs a
// 100-row batch about as much again as its own work.
inline constexpr std::size_t kAtOnceRows = 128;

inline SqliteStore::Run run_for(std::size_t rows) {
  return rows <= kAtOnceRows ? SqliteStore::Run::AtOnceIfFree : SqliteStore::Run::OnPool;
}

// The failure of a job: a database error (possibly retried) or a store error as it is.
struct JobError {
  std::variant<DbError, StoreError> e;
};
template <class T>
using JobResult = std::expected<T, JobError>;

inline StoreError to_store(const JobError& err) {
  if (const auto* db = std::get_if<DbError>(&err.e)) return StoreError::database(*db);
  return std::get<StoreError>(err.e);
}

template <class T>
StoreResult<T> finish(JobResult<T>&& r) {
  if (!r) return std::unexpected(to_store(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <class T>
JobResult<T> job_fail(StoreError e) {
  return std::unexpected(JobError{std::move(e)});
}

// Runs `job` on a leased connection; a thrown failure is a database error.
template <class F>
auto run_leased(Connection& c, F& job) -> std::invoke_result_t<F&, Connection&> {
  try {
    return job(c);
  } catch (const std::exception& e) {
    return std::unexpected(JobError{DbError::from(e)});
  }
}

// Runs `job` on a connection of `pool`; called on a blocking thread.
template <class F>
auto run_on_pool(ConnectionPool& pool, F& job) -> std::invoke_result_t<F&, Connection&> {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(JobError{StoreError::connection(lease.error())});
  return run_leased(**lease, job);
}

// Awaits `work` on the blocking pool; a job that never completed is Database.
template <class R, class W>
boost::asio::awaitable<R> call_blocking(Runtime& rt, W work) {
  try {
    co_return co_await oriel_core::runtime::blocking(rt, std::move(work));
  } catch (const oriel_core::runtime::BlockingTaskFailed& e) {
    co_return std::unexpected(JobError{StoreError::database(Error(e.what()))});
  }
}

// ---- statement helpers ----

inline constexpr std::uint8_t kEmpty = 0;

inline void bind_blob(SQLite::Statement& st, int i, std::span<const std::uint8_t> b) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  st.bindNoCopy(i, b.empty() ? static_cast<const void*>(&kEmpty) : b.data(), static_cast<int>(b.size()));
}
inline void bind_text(SQLite::Statement& st, int i, const std::string& s) { st.bindNoCopy(i, s); }

inline Bytes column_bytes(const SQLite::Column& c) {
  const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
  const int n = c.getBytes();
  return p == nullptr ? Bytes{} : Bytes(p, p + n);
}

inline std::int32_t bits_of(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t u32_of(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); }

// Binds a text key, or a blob key.
inline void bind_key(SQLite::Statement& st, int i, const std::string& key) { bind_text(st, i, key); }
inline void bind_key(SQLite::Statement& st, int i, std::span<const std::uint8_t> key) { bind_blob(st, i, key); }

// Runs an upsert shaped (key, value, device id) ... DO UPDATE SET value = ?.
template <class Key>
void upsert_keyed(SQLite::Statement& st, const Key& key, std::span<const std::uint8_t> value, std::int32_t device) {
  st.reset();
  bind_key(st, 1, key);
  bind_blob(st, 2, value);
  st.bind(3, device);
  bind_blob(st, 4, value);
  st.exec();
}

// DELETE FROM `table` WHERE `column` = key AND device_id = the account.
inline void delete_keyed(Connection& c, const char* table, const char* column, const std::string& key,
                         std::int32_t device) {
  auto& st = c.prepare(fmt::format("DELETE FROM {} WHERE {} = ? AND device_id = ?", table, column));
  bind_text(st, 1, key);
  st.bind(2, device);
  st.exec();
}

// The first column of the row `sql` selects by (key, device id), or none.
template <class Key>
std::optional<Bytes> select_record(Connection& c, const char* sql, const Key& key, std::int32_t device) {
  auto& st = c.prepare(sql);
  bind_key(st, 1, key);
  st.bind(2, device);
  if (!st.executeStep()) return std::nullopt;
  return column_bytes(st.getColumn(0));
}

// "?, ?, ..., ?" with `n` placeholders.
inline std::string in_list(std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// The database's data version on `c`: it moves whenever another connection, of this process
// or another, commits a change, and never for the connection's own commits.
inline std::int64_t data_version(Connection& c) {
  auto& st = c.prepare("PRAGMA data_version");
  st.executeStep();
  const std::int64_t v = st.getColumn(0).getInt64();
  st.reset();
  return v;
}

// The keys of one table that this store's own delete left without a row of its device and
// that no write of it has named since: deleting them again changes nothing. What it knows
// holds on the connection that learned it while the data version there stays where the
// delete's transaction read it; any other change forgets everything, and so does filling
// up. Only jobs, holding their connection, use it.
class KnownAbsent {
 public:
  // Of `keys`, those that may hold a row, judged on `c`.
  std::vector<std::string> may_hold(Connection& c, std::span<const std::string> keys) {
    const std::int64_t version = data_version(c);
    std::lock_guard lk(m_);
    if (c.serial() != connection_ || version != version_) keys_.clear();
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
      if (!keys_.contains(k)) out.push_back(k);
    }
    return out;
  }
  // A transaction on `c` that read the data version `version` while it held the write lock
  // committed the deletes of `keys`.
  void learn(Connection& c, std::int64_t version, std::span<const std::string> keys) {
    std::lock_guard lk(m_);
    if (c.serial() != connection_ || version != version_ || keys_.size() + keys.size() > kLimit) keys_.clear();
    connection_ = c.serial();
    version_ = version;
    if (keys.size() > kLimit) return;
    keys_.insert(keys.begin(), keys.end());
  }
  // `key` is about to be written.
  void forget(const std::string& key) {
    std::lock_guard lk(m_);
    keys_.erase(key);
  }

 private:
  static constexpr std::size_t kLimit = 8192;
  std::mutex m_;
  std::uint64_t connection_ = 0;
  std::int64_t version_ = 0;
  std::unordered_set<std::string> keys_;
};

// Runs `each` for every entry inside one BEGIN ... COMMIT; the first failure rolls back.
// BEGIN and COMMIT stay prepared on the connection: parsing both again for every batch
// costs about as much as a few of its rows.
template <class Each>
JobResult<void> in_transaction(Connection& c, const char* begin, Each each) {
  c.prepare(begin).exec();
  try {
    each();
    c.prepare("COMMIT").exec();
  } catch (const std::exception& e) {
    DbError stmt = DbError::from(e);
    if (sqlite3_get_autocommit(c.db().getHandle()) == 0) {
      char* msg = nullptr;
      if (sqlite3_exec(c.db().getHandle(), "ROLLBACK", nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg != nullptr ? msg : "rollback failed";
        sqlite3_free(msg);
        if (text.find("no transaction is active") == std::string::npos)
          return std::unexpected(JobError{DbError(DbError::Kind::Unclassified, text)});
      }
    }
    return std::unexpected(JobError{stmt});
  }
  return {};
}

}  // namespace detail

// ---- call paths ----

using namespace detail;

// A job that can start at once runs on the calling thread: an idle connection (and, when
// asked, a store permit) free at this moment, with SQLite's busy wait off, so the thread
// never waits on a lock. It is the hand-off to the blocking pool and back that costs a
// single read or write most of its time. None when the job could not start or found the
// database busy or locked: the caller then runs it on the blocking pool, which waits (a
// job is a const function of its connection, so running it again is safe; a failed
// statement or transaction leaves nothing behind).
template <class F>
auto SqliteStore::try_now(F& job, bool take_permit, Run run)
    -> std::optional<Now<std::invoke_result_t<F&, Connection&>>> {
  if (!run_now_ || run == Run::OnPool) return std::nullopt;
  std::optional<oriel_core::sync::Semaphore::Permit> permit;
  if (take_permit) {
    permit = semaphore_->try_acquire();
    if (!permit) return std::nullopt;
  }
  auto lease = pool_->try_acquire_now();
  if (!lease) return std::nullopt;
  auto r = run_leased(**lease, job);
  if (!r) {
    const auto* db = std::get_if<DbError>(&r.error().e);
    if (db != nullptr && db->is_busy_or_locked()) return std::nullopt;
  }
  const bool checkpoint = (*lease)->take_checkpoint_due();
  return Now<std::invoke_result_t<F&, Connection&>>{std::move(r), checkpoint};
}

template <class F>
auto SqliteStore::direct(F job, Run run) -> StoreTask<typename std::invoke_result_t<F&, Connection&>::value_type> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (auto now = try_now(job, false, run)) {
    if (now->checkpoint) co_await checkpoint_wal();
    co_return finish(std::move(now->result));
  }
  auto work = [pool = pool_, job = std::move(job)]() mutable -> R { return run_on_pool(*pool, job); };
  R r = co_await call_blocking<R>(rt_, std::move(work));
  co_return finish(std::move(r));
}

template <class F>
auto SqliteStore::with_semaphore(F job, Run run) -> StoreTask<typename std::invoke_result_t<F&, Connection&>::value_type> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (auto now = try_now(job, true, run)) {
    if (now->checkpoint) co_await checkpoint_wal();
    co_return finish(std::move(now->result));
  }
  auto permit = co_await oriel_core::sync::Semaphore::acquire_owned(semaphore_);
  // The permit travels with the job and is released when the job ends.
  auto work = [pool = pool_, job = std::move(job), permit = std::move(permit)]() mutable -> R {
    R r = run_on_pool(*pool, job);
    permit.release();
    return r;
  };
  R r = co_await call_blocking<R>(rt_, std::move(work));
  co_return finish(std::move(r));
}

template <class F>
auto SqliteStore::with_retry(const char* op, RetryLog style, F job, Run run)
    -> StoreTask<typename std::invoke_result_t<F&, Connection&>::value_type> {
  using R = std::invoke_result_t<F&, Connection&>;
  // The first attempt runs at once when it can; one that found the database locked is
  // attempt 0 of the waiting loop.
  if (auto now = try_now(job, true, run)) {
    if (now->checkpoint) co_await checkpoint_wal();
    co_return finish(std::move(now->result));
  }
  auto shared_job = std::make_shared<F>(std::move(job));
  for (int attempt = 0;; ++attempt) {
    auto permit = co_await oriel_core::sync::Semaphore::acquire_owned(semaphore_);
    R r;
    if (style == RetryLog::Op) {
      auto work = [pool = pool_, shared_job, permit = std::move(permit)]() mutable -> R {
        R out = run_on_pool(*pool, *shared_job);
        permit.release();
        return out;
      };
      r = co_await call_blocking<R>(rt_, std::move(work));
    } else {
      // The own loops hold the permit in the waiting call until the result is in.
      auto work = [pool = pool_, shared_job]() mutable -> R { return run_on_pool(*pool, *shared_job); };
      r = co_await call_blocking<R>(rt_, std::move(work));
      permit.release();
    }
    if (r) co_return finish(std::move(r));
    const auto* db = std::get_if<DbError>(&r.error().e);
    if (db == nullptr || !db->is_busy_or_locked() || attempt > 4) co_return finish(std::move(r));
    const int delay = 10 << attempt;
    auto log = oriel_core::log::logger(kLogTarget);
    switch (style) {
      case RetryLog::Op:
        if (attempt >= 1)
          log->warn("{} busy/locked, retry {}/{} in {}ms: {}", op, attempt + 1, kAttempts, delay, db->message());
        break;
      case RetryLog::Session:
        log->warn("Session write failed (attempt {}/{}): {}. Retrying in {}ms...", attempt + 1, kAttempts,
                  db->message(), delay);
        break;
      case RetryLog::Identity:
        log->warn("Identity write failed (attempt {}/{}): {}. Retrying in {}ms...", attempt + 1, kAttempts,
                  db->message(), delay);
        break;
      case RetryLog::Silent:
        break;
    }
    co_await rt_.sleep(std::chrono::milliseconds(delay));
  }
}

}  // namespace oriel_sqlite_storage
