#include "oriel_sqlite_storage/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "oriel_core/log.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/time.hpp"
#include "oriel_sqlite_storage/migrations.hpp"
#include "oriel_sqlite_storage/session_schema.hpp"
#include "store_jobs.hpp"

namespace oriel_sqlite_storage {

namespace store = oriel::store;
using oriel_core::Error;
using oriel_core::runtime::Runtime;

namespace {

// The store's own file creation: a missing database file is created 0600 before SQLite
// opens it, so no other user can ever read the keys it holds.
std::expected<void, Error> create_private_file(const std::string& path) {
  std::string name = path;
  if (name.empty() || name == ":memory:") return {};
  if (name.starts_with("file:")) {
    name = name.substr(5);
    const auto cut = name.find_first_of("?#");
    if (cut != std::string::npos) name.resize(cut);
    if (name.starts_with("//")) {
      name = name.substr(2);
      if (!name.starts_with("/")) return {};  // a host authority: leave it to SQLite
    }
    if (name.empty() || name == ":memory:") return {};
  }
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(fmt::format("unable to open database file: {}", std::strerror(errno))));
  ::close(fd);
  return {};
}

std::string strip_sqlite_prefix(std::string path) {
  constexpr std::string_view prefix = "sqlite://";
  while (path.starts_with(prefix)) path.erase(0, prefix.size());
  return path;
}

// pragma_i64 of the resource report: only these names ever reach the statement text.
constexpr std::array<const char*, 3> kReportPragmas{"page_size", "page_count", "cache_size"};

std::optional<std::int64_t> pragma_i64(Connection& c, std::size_t which) {
  const char* name = kReportPragmas.at(which);
  try {
    auto& st = c.prepare(fmt::format("SELECT {} AS value FROM pragma_{}()", name, name));
    if (!st.executeStep()) return std::nullopt;
    auto col = st.getColumn(0);
    if (col.getType() != SQLITE_INTEGER) return std::nullopt;
    return col.getInt64();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

// ---- free helpers ----

StoreResult<std::string> parse_database_path(const std::string& path) {
  const auto memory = [] { return StoreError::invalid_config("Snapshot not supported for in-memory databases"); };
  if (path == ":memory:") return std::unexpected(memory());
  std::string p = path.substr(0, path.find_first_of("?#"));
  p = strip_sqlite_prefix(std::move(p));
  if (p == ":memory:") return std::unexpected(memory());
  return p;
}

bool is_shared_cache(const std::string& path) {
  const auto q = path.find('?');
  if (q == std::string::npos) return false;
  if (!path.substr(0, q).starts_with("file:")) return false;
  std::string query = path.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string param = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const auto eq = param.find('=');
    if (eq != std::string::npos && param.substr(0, eq) == "cache") {
      const std::string v = param.substr(eq + 1);
      if (v.size() != 6) return false;
      for (std::size_t i = 0; i < 6; ++i)
        if (std::tolower(static_cast<unsigned char>(v[i])) != "shared"[i]) return false;
      return true;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return false;
}

std::uint64_t busy_timeout_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(ms, 1, 2'147'483'647));
}

StoreResult<std::string> sanitize_snapshot_name(const std::string& name) {
  std::string mapped;
  // One "_" per character: continuation bytes of a UTF-8 sequence add nothing.
  for (unsigned char ch : name) {
    if ((ch & 0xC0) == 0x80) continue;
    const bool ok = std::isalnum(ch) != 0 && ch < 0x80;
    mapped.push_back(ok || ch == '_' || ch == '-' || ch == '.' ? static_cast<char>(ch) : '_');
  }
  std::string out;
  std::size_t pos = 0;
  while (pos <= mapped.size()) {
    const auto dot = mapped.find('.', pos);
    const std::string piece = mapped.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!piece.empty() && piece != "..") {
      if (!out.empty()) out.push_back('.');
      out += piece;
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (out.empty())
    return std::unexpected(StoreError::invalid_config("Snapshot name cannot be empty after sanitization"));
  if (out.size() > 100)
    return std::unexpected(
        StoreError::invalid_config(fmt::format("Snapshot name exceeds maximum length of {} characters", 100)));
  return out;
}

// ---- construction ----

StoreTask<std::shared_ptr<SqliteStore>> SqliteStore::open(std::string path) {
  SqliteStoreConfig config;
  config.path = std::move(path);
  co_return co_await open(std::move(config));
}

StoreTask<std::shared_ptr<SqliteStore>> SqliteStore::open(SqliteStoreConfig config) {
  const std::uint32_t p = std::max<std::uint32_t>(config.pool_size, 1);
  const std::uint32_t r = config.read_pool_size;
  auto writer = std::make_shared<ConnectionOptions>();
  writer->cache_size_kib = config.cache_size_kib;
  writer->mmap_size = config.mmap_size;
  writer->busy_timeout_ms = busy_timeout_millis(config.busy_timeout);
  writer->synchronous = config.synchronous;
  writer->connection_init = config.connection_init;
  auto reader = std::make_shared<ConnectionOptions>(*writer);
  reader->query_only = true;

  struct Built {
    std::shared_ptr<ConnectionPool> pool;
    std::string journal_mode;
  };
  oriel_core::runtime_impl::DefaultRuntime rt;
  auto build = [path = config.path, p, writer, timeout = config.acquire_timeout,
                admit = config.admit]() -> std::expected<Built, JobError> {
    if (auto made = create_private_file(strip_sqlite_prefix(path) == path ? path : "file:" + strip_sqlite_prefix(path));
        !made)
      return std::unexpected(JobError{StoreError::connection(made.error())});
    auto pool = ConnectionPool::build(path, p, writer, timeout);
    if (!pool) return std::unexpected(JobError{StoreError::connection(pool.error())});
    auto lease = (*pool)->acquire();
    if (!lease) return std::unexpected(JobError{StoreError::connection(lease.error())});
    Built out{*pool, {}};
    if (admit && *admit) {
      if (auto admitted = (*admit)((*lease)->db()); !admitted)
        return std::unexpected(JobError{StoreError::validation(admitted.error().message())});
    }
    try {
      SQLite::Statement st((*lease)->db(), "PRAGMA journal_mode = WAL;");
      if (!st.executeStep())
        return std::unexpected(JobError{StoreError::database(Error("journal_mode returned no row"))});
      out.journal_mode = st.getColumn(0).getString();
    } catch (const std::exception& e) {
      return std::unexpected(JobError{StoreError::database(DbError::from(e))});
    }
    if (auto m = run_pending_migrations((*lease)->db(), schema_migrations()); !m)
      return std::unexpected(JobError{StoreError::migration(m.error())});
    return out;
  };
  auto built = co_await call_blocking<std::expected<Built, JobError>>(rt, std::move(build));
  if (!built) co_return std::unexpected(to_store(built.error()));

  std::shared_ptr<SqliteStore> store(new SqliteStore());
  store->pool_ = built->pool;
  store->absent_devices_ = std::make_shared<KnownAbsent>();
  std::string mode_lower = built->journal_mode;
  for (auto& ch : mode_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (r > 0) {
    std::optional<std::string> reason;
    if (mode_lower != "wal")
      reason = fmt::format("journal_mode is '{}', not WAL", built->journal_mode);
    else if (is_shared_cache(config.path))
      reason = "the URI opts into shared cache, whose table locks block the writer";
    if (reason) {
      oriel_core::log::logger(kLogTarget)->warn("sqlite-storage: read_pool_size={} ignored, {}", r, *reason);
    } else {
      auto build_read = [path = config.path, r, reader, timeout = config.acquire_timeout]()
          -> std::expected<std::shared_ptr<ConnectionPool>, JobError> {
        auto pool = ConnectionPool::build(path, r, reader, timeout);
        if (!pool) return std::unexpected(JobError{StoreError::connection(pool.error())});
        return *pool;
      };
      using ReadBuilt = std::expected<std::shared_ptr<ConnectionPool>, JobError>;
      auto read = co_await call_blocking<ReadBuilt>(rt, std::move(build_read));
      if (!read) co_return std::unexpected(to_store(read.error()));
      store->read_pool_ = *read;
    }
  }
  auto db_path = parse_database_path(config.path);
  if (!db_path) co_return std::unexpected(db_path.error());
  store->database_path_ = *db_path;
  store->semaphore_ = std::make_shared<oriel_core::sync::Semaphore>(p);
  store->device_id_ = config.device_id;
  store->run_now_ = mode_lower == "wal" && config.synchronous != Synchronous::Full;
  co_return store;
}

boost::asio::awaitable<void> SqliteStore::checkpoint_wal() {
  auto job = [](Connection& c) -> JobResult<void> {
    c.checkpoint();
    return {};
  };
  auto work = [pool = pool_, job]() mutable -> JobResult<void> { return run_on_pool(*pool, job); };
  (void)co_await call_blocking<JobResult<void>>(rt_, std::move(work));
}

boost::asio::awaitable<void> SqliteStore::sync_log_ahead() {
  auto work = [pool = pool_]() -> JobResult<void> {
    if (auto lease = pool->try_acquire()) (*lease)->sync_log();
    return {};
  };
  (void)co_await call_blocking<JobResult<void>>(rt_, std::move(work));
}


// ---- identities and sessions ----

namespace {
constexpr const char* kIdentityUpsert =
    "INSERT INTO identities (address, key, device_id) VALUES (?, ?, ?) ON CONFLICT (address, device_id) DO UPDATE "
    "SET key = ?";
constexpr const char* kSessionUpsert =
    "INSERT INTO sessions (address, record, device_id) VALUES (?, ?, ?) ON CONFLICT (address, device_id) DO UPDATE "
    "SET record = ?";
constexpr const char* kSenderKeyUpsert =
    "INSERT INTO sender_keys (address, record, device_id) VALUES (?, ?, ?) ON CONFLICT (address, device_id) DO "
    "UPDATE SET record = ?";

// LIKE patterns for the addresses of one user: "user@%" and "user:%", with the pattern's
// own wildcards in the user escaped.
std::string like_escape(const std::string& user) {
  std::string out;
  for (char ch : user) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}
}  // namespace

StoreTask<void> SqliteStore::put_identity(std::string address, store::IdentityKeyBytes key) {
  auto job = [address = std::move(address), key, device = device_id_](Connection& c) -> JobResult<void> {
    upsert_keyed(c.prepare(kIdentityUpsert), address, key, device);
    return {};
  };
  co_return co_await with_retry("put_identity", RetryLog::Identity, std::move(job));
}

StoreTask<void> SqliteStore::put_identities_batch(
    std::vector<std::pair<std::string, store::IdentityKeyBytes>> entries) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const decltype(entries)>(std::move(entries));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(kIdentityUpsert);
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& [address, key] : *list) upsert_keyed(st, address, key, device);
    });
  };
  co_return co_await with_retry("put_identities_batch", RetryLog::Op, std::move(job), run);
}

StoreTask<std::optional<store::IdentityKeyBytes>> SqliteStore::load_identity(std::string address) {
  auto job = [address = std::move(address),
              device = device_id_](Connection& c) -> JobResult<std::optional<store::IdentityKeyBytes>> {
    auto got =
        select_record(c, "SELECT key FROM identities WHERE address = ? AND device_id = ? LIMIT 1", address, device);
    if (!got) return std::optional<store::IdentityKeyBytes>();
    if (got->size() != 32)
      return job_fail<std::optional<store::IdentityKeyBytes>>(StoreError::validation(
          fmt::format("identity key for '{}' has invalid length {} (expected 32)", address, got->size())));
    store::IdentityKeyBytes key{};
    std::copy(got->begin(), got->end(), key.begin());
    return std::optional(key);
  };
  co_return co_await with_semaphore(std::move(job));
}

StoreTask<void> SqliteStore::delete_identity(std::string address) {
  auto job = [address = std::move(address), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "identities", "address", address, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_session(std::string address) {
  auto job = [address = std::move(address), device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_record(c, "SELECT record FROM sessions WHERE address = ? AND device_id = ? LIMIT 1", address, device);
  };
  co_return co_await with_semaphore(std::move(job));
}

StoreTask<void> SqliteStore::put_session(std::string address, Bytes record) {
  auto job = [address = std::move(address), record = std::move(record),
              device = device_id_](Connection& c) -> JobResult<void> {
    upsert_keyed(c.prepare(kSessionUpsert), address, record, device);
    return {};
  };
  co_return co_await with_retry("put_session", RetryLog::Session, std::move(job));
}

StoreTask<void> SqliteStore::put_sessions_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const decltype(entries)>(std::move(entries));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(kSessionUpsert);
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& [address, record] : *list) upsert_keyed(st, address, record, device);
    });
  };
  co_return co_await with_retry("put_sessions_batch", RetryLog::Op, std::move(job), run);
}

StoreTask<void> SqliteStore::delete_session(std::string address) {
  auto job = [address = std::move(address), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "sessions", "address", address, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<bool> SqliteStore::has_session(std::string address) {
  auto job = [address = std::move(address), device = device_id_](Connection& c) -> JobResult<bool> {
    auto& st = c.prepare(
        "SELECT EXISTS (SELECT address, record, device_id FROM sessions WHERE address = ? AND device_id = ?)");
    bind_text(st, 1, address);
    st.bind(2, device);
    st.executeStep();
    return st.getColumn(0).getInt() != 0;
  };
  co_return co_await with_semaphore(std::move(job));
}

StoreTask<bool> SqliteStore::has_signal_state_for_user(std::string user) {
  auto job = [user = std::move(user), device = device_id_](Connection& c) -> JobResult<bool> {
    const std::string primary = like_escape(user) + "@%";
    const std::string companion = like_escape(user) + ":%";
    for (const char* sql :
         {"SELECT EXISTS (SELECT address, record, device_id FROM sessions WHERE device_id = ? AND (address LIKE ? "
          "ESCAPE '\\' OR address LIKE ? ESCAPE '\\'))",
          "SELECT EXISTS (SELECT address, key, device_id FROM identities WHERE device_id = ? AND (address LIKE ? "
          "ESCAPE '\\' OR address LIKE ? ESCAPE '\\'))"}) {
      auto& st = c.prepare(sql);
      st.bind(1, device);
      bind_text(st, 2, primary);
      bind_text(st, 3, companion);
      st.executeStep();
      if (st.getColumn(0).getInt() != 0) return true;
    }
    return false;
  };
  co_return co_await with_semaphore(std::move(job));
}

// ---- pre-keys and signed pre-keys ----

namespace {
constexpr const char* kPrekeyUpsert =
    "INSERT INTO prekeys (id, key, uploaded, device_id) VALUES (?, ?, ?, ?) ON CONFLICT (id, device_id) DO UPDATE SET "
    "key = ?, uploaded = ?";

void upsert_prekey(SQLite::Statement& st, std::uint32_t id, std::span<const std::uint8_t> record, bool uploaded,
                   std::int32_t device) {
  st.reset();
  st.bind(1, bits_of(id));
  bind_blob(st, 2, record);
  st.bind(3, uploaded ? 1 : 0);
  st.bind(4, device);
  bind_blob(st, 5, record);
  st.bind(6, uploaded ? 1 : 0);
  st.exec();
}

// One row's blob by numeric id, or none.
std::optional<Bytes> select_by_id(Connection& c, const char* sql, std::uint32_t id, std::int32_t device) {
  auto& st = c.prepare(sql);
  st.bind(1, bits_of(id));
  st.bind(2, device);
  if (!st.executeStep()) return std::nullopt;
  return column_bytes(st.getColumn(0));
}

void delete_by_id(Connection& c, const char* sql, std::uint32_t id, std::int32_t device) {
  auto& st = c.prepare(sql);
  st.bind(1, bits_of(id));
  st.bind(2, device);
  st.exec();
}

}  // namespace

StoreTask<void> SqliteStore::store_prekey(std::uint32_t id, Bytes record, bool uploaded) {
  auto job = [id, record = std::move(record), uploaded, device = device_id_](Connection& c) -> JobResult<void> {
    upsert_prekey(c.prepare(kPrekeyUpsert), id, record, uploaded, device);
    return {};
  };
  co_return co_await with_retry("store_prekey", RetryLog::Silent, std::move(job));
}

StoreTask<void> SqliteStore::store_prekeys_batch(std::vector<std::pair<std::uint32_t, Bytes>> entries, bool uploaded) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const decltype(entries)>(std::move(entries));
  auto job = [list, uploaded, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(kPrekeyUpsert);
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& [id, record] : *list) upsert_prekey(st, id, record, uploaded, device);
    });
  };
  co_return co_await with_retry("store_prekeys_batch", RetryLog::Silent, std::move(job), run);
}

StoreTask<std::optional<Bytes>> SqliteStore::load_prekey(std::uint32_t id) {
  auto job = [id, device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_by_id(c, "SELECT key FROM prekeys WHERE id = ? AND device_id = ? LIMIT 1", id, device);
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> SqliteStore::load_prekeys_batch(
    std::vector<std::uint32_t> ids) {
  const Run run = run_for(ids.size());
  using Out = std::vector<std::pair<std::uint32_t, Bytes>>;
  if (ids.empty()) co_return Out{};
  auto job = [ids = std::move(ids), device = device_id_](Connection& c) -> JobResult<Out> {
    // The ids as stored, sorted and without repeats, read one run of consecutive ids at a
    // time: a batch is mostly one window of keys, and a range read of a statement prepared
    // once costs far less than an IN list with a placeholder per id.
    std::vector<std::int64_t> keys;
    keys.reserve(ids.size());
    for (std::uint32_t id : ids) keys.push_back(bits_of(id));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Out out;
    out.reserve(keys.size());
    for (std::size_t at = 0; at < keys.size();) {
      std::size_t end = at + 1;
      while (end < keys.size() && keys[end] == keys[end - 1] + 1) ++end;
      auto& st = c.prepare("SELECT id, key FROM prekeys WHERE id BETWEEN ? AND ? AND device_id = ?");
      st.bind(1, keys[at]);
      st.bind(2, keys[end - 1]);
      st.bind(3, device);
      while (st.executeStep()) out.emplace_back(u32_of(st.getColumn(0).getInt64()), column_bytes(st.getColumn(1)));
      at = end;
    }
    return out;
  };
  co_return co_await with_semaphore(std::move(job), run);
}

StoreTask<void> SqliteStore::mark_prekeys_uploaded(std::vector<std::uint32_t> ids) {
  const Run run = run_for(ids.size());
  if (ids.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    for (std::size_t at = 0; at < list->size(); at += kInChunk) {
      const std::size_t n = std::min(kInChunk, list->size() - at);
      auto& st =
          c.prepare(fmt::format("UPDATE prekeys SET uploaded = 1 WHERE id IN ({}) AND device_id = ?", in_list(n)));
      for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), bits_of((*list)[at + i]));
      st.bind(static_cast<int>(n + 1), device);
      st.exec();
    }
    return {};
  };
  co_return co_await with_retry("mark_prekeys_uploaded", RetryLog::Op, std::move(job), run);
}

StoreTask<void> SqliteStore::remove_prekey(std::uint32_t id) {
  auto job = [id, device = device_id_](Connection& c) -> JobResult<void> {
    delete_by_id(c, "DELETE FROM prekeys WHERE id = ? AND device_id = ?", id, device);
    return {};
  };
  co_return co_await with_retry("remove_prekey", RetryLog::Silent, std::move(job));
}

StoreTask<std::uint32_t> SqliteStore::get_max_prekey_id() {
  // A direct job, but under a permit held by this call until the result is in.
  auto permit = co_await oriel_core::sync::Semaphore::acquire_owned(semaphore_);
  auto job = [device = device_id_](Connection& c) -> JobResult<std::uint32_t> {
    auto& st = c.prepare("SELECT MAX(id) FROM prekeys WHERE device_id = ?");
    st.bind(1, device);
    if (!st.executeStep() || st.getColumn(0).isNull()) return 0u;
    return u32_of(st.getColumn(0).getInt64());
  };
  auto r = co_await direct(std::move(job));
  permit.release();
  co_return r;
}

StoreTask<void> SqliteStore::store_signed_prekey(std::uint32_t id, Bytes record) {
  auto job = [id, record = std::move(record), device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(
        "INSERT INTO signed_prekeys (id, record, device_id) VALUES (?, ?, ?) ON CONFLICT (id, device_id) DO UPDATE SET "
        "record = ?");
    st.bind(1, bits_of(id));
    bind_blob(st, 2, record);
    st.bind(3, device);
    bind_blob(st, 4, record);
    st.exec();
    return {};
  };
  co_return co_await with_retry("store_signed_prekey", RetryLog::Silent, std::move(job));
}

StoreTask<std::optional<Bytes>> SqliteStore::load_signed_prekey(std::uint32_t id) {
  auto job = [id, device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_by_id(c, "SELECT record FROM signed_prekeys WHERE id = ? AND device_id = ? LIMIT 1", id, device);
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> SqliteStore::load_all_signed_prekeys() {
  using Out = std::vector<std::pair<std::uint32_t, Bytes>>;
  auto job = [device = device_id_](Connection& c) -> JobResult<Out> {
    Out out;
    auto& st = c.prepare("SELECT id, record FROM signed_prekeys WHERE device_id = ?");
    st.bind(1, device);
    while (st.executeStep()) out.emplace_back(u32_of(st.getColumn(0).getInt64()), column_bytes(st.getColumn(1)));
    return out;
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

StoreTask<void> SqliteStore::remove_signed_prekey(std::uint32_t id) {
  auto job = [id, device = device_id_](Connection& c) -> JobResult<void> {
    delete_by_id(c, "DELETE FROM signed_prekeys WHERE id = ? AND device_id = ?", id, device);
    return {};
  };
  co_return co_await with_retry("remove_signed_prekey", RetryLog::Silent, std::move(job));
}

// ---- sender keys ----

StoreTask<void> SqliteStore::put_sender_key(std::string address, Bytes record) {
  auto job = [address = std::move(address), record = std::move(record),
              device = device_id_](Connection& c) -> JobResult<void> {
    upsert_keyed(c.prepare(kSenderKeyUpsert), address, record, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::put_sender_keys_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const decltype(entries)>(std::move(entries));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(kSenderKeyUpsert);
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& [address, record] : *list) upsert_keyed(st, address, record, device);
    });
  };
  co_return co_await with_retry("put_sender_keys_batch", RetryLog::Op, std::move(job), run);
}

StoreTask<std::optional<Bytes>> SqliteStore::get_sender_key(std::string address) {
  auto job = [address = std::move(address), device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_record(c, "SELECT record FROM sender_keys WHERE address = ? AND device_id = ? LIMIT 1", address,
                         device);
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::delete_sender_key(std::string address) {
  auto job = [address = std::move(address), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "sender_keys", "address", address, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

// ---- device row ----

namespace {

constexpr const char* kDeviceInsertColumns =
    "id, lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_signature, adv_secret_key, account, push_name, app_version_primary, app_version_secondary, "
    "app_version_tertiary, app_version_last_fetched_ms, edge_routing_info, props_hash, next_pre_key_id, "
    "first_unupload_pre_key_id, server_has_prekeys, nct_salt, server_cert_chain, login_counter, lid_migrated, "
    "last_signed_pre_key_rotation_ms, read_receipts_disabled, app_state_bootstrap_owed, app_state_refused";

// Everything a save binds, copied once from the record.
struct DeviceValues {
  std::string lid, pn;
  std::uint32_t registration_id = 0;
  Bytes noise_key, identity_key, signed_pre_key;
  std::uint32_t signed_pre_key_id = 0;
  Bytes signature, adv_secret;
  std::optional<Bytes> account;
  std::string push_name;
  std::uint32_t v_primary = 0, v_secondary = 0;
  std::int64_t v_tertiary = 0, v_fetched = 0;
  std::optional<oriel_core::SharedBytes> edge_routing, nct_salt;
  std::optional<std::string> props_hash;
  std::uint32_t next_pre_key_id = 0, first_unupload = 0;
  bool server_has_prekeys = false;
  std::optional<Bytes> cert_chain;
  std::int32_t login_counter = 0;
  bool lid_migrated = false;
  std::int64_t rotation_ms = 0;
  bool read_receipts_disabled = false;
  bool app_state_bootstrap_owed = false;
  std::string app_state_refused;
};

Bytes keypair_blob(const oriel_signal::KeyPair& kp) {
  Bytes out(kp.private_key.serialize().begin(), kp.private_key.serialize().end());
  const auto& pub = kp.public_key.public_key_bytes();
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

DeviceValues values_of(const store::Device& d) {
  DeviceValues v;
  v.lid = d.lid ? d.lid->to_string() : std::string();
  v.pn = d.pn ? d.pn->to_string() : std::string();
  v.registration_id = d.registration_id;
  v.noise_key = keypair_blob(d.noise_key);
  v.identity_key = keypair_blob(d.identity_key);
  v.signed_pre_key = keypair_blob(d.signed_pre_key);
  v.signed_pre_key_id = d.signed_pre_key_id;
  v.signature.assign(d.signed_pre_key_signature.begin(), d.signed_pre_key_signature.end());
  v.adv_secret.assign(d.adv_secret_key.begin(), d.adv_secret_key.end());
  if (d.account) v.account = store::account_codec::to_bytes(*d.account);
  v.push_name = d.push_name;
  v.v_primary = d.app_version_primary;
  v.v_secondary = d.app_version_secondary;
  v.v_tertiary = static_cast<std::int64_t>(d.app_version_tertiary);
  v.v_fetched = d.app_version_last_fetched_ms;
  v.edge_routing = d.edge_routing_info;
  v.props_hash = d.props_hash;
  v.next_pre_key_id = d.next_pre_key_id;
  v.first_unupload = d.first_unupload_pre_key_id;
  v.server_has_prekeys = d.server_has_prekeys;
  v.nct_salt = d.nct_salt;
  if (d.server_cert_chain) v.cert_chain = oriel_proto::stored::encode_server_cert_chain(*d.server_cert_chain);
  v.login_counter = d.login_counter;
  v.lid_migrated = d.lid_migrated;
  v.rotation_ms = d.last_signed_pre_key_rotation_ms;
  v.read_receipts_disabled = d.read_receipts_disabled;
  v.app_state_bootstrap_owed = d.app_state_bootstrap_owed;
  v.app_state_refused = join_refused_collections(d.app_state_refused);
  return v;
}

void bind_optional_blob(SQLite::Statement& st, int i, const std::optional<Bytes>& b) {
  if (b) bind_blob(st, i, *b);
  else st.bind(i);
}
void bind_optional_blob(SQLite::Statement& st, int i, const std::optional<oriel_core::SharedBytes>& b) {
  if (b) bind_blob(st, i, b->span());
  else st.bind(i);
}

void write_device(Connection& c, const DeviceValues& v, std::int32_t device, bool upsert) {
  std::string sql = fmt::format("INSERT INTO device ({}) VALUES ({})", kDeviceInsertColumns, in_list(29));
  if (upsert) {
    sql += " ON CONFLICT (id) DO UPDATE SET ";
    std::string_view cols = kDeviceInsertColumns;
    bool first = true;
    std::size_t pos = 0;
    while (pos < cols.size()) {
      auto comma = cols.find(", ", pos);
      auto name = cols.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      if (name != "id") {
        if (!first) sql += ", ";
        sql += fmt::format("{0} = excluded.{0}", name);
        first = false;
      }
      if (comma == std::string_view::npos) break;
      pos = comma + 2;
    }
  }
  auto& st = c.prepare(sql);
  int i = 1;
  st.bind(i++, device);
  bind_text(st, i++, v.lid);
  bind_text(st, i++, v.pn);
  st.bind(i++, bits_of(v.registration_id));
  bind_blob(st, i++, v.noise_key);
  bind_blob(st, i++, v.identity_key);
  bind_blob(st, i++, v.signed_pre_key);
  st.bind(i++, bits_of(v.signed_pre_key_id));
  bind_blob(st, i++, v.signature);
  bind_blob(st, i++, v.adv_secret);
  bind_optional_blob(st, i++, v.account);
  bind_text(st, i++, v.push_name);
  st.bind(i++, bits_of(v.v_primary));
  st.bind(i++, bits_of(v.v_secondary));
  st.bind(i++, v.v_tertiary);
  st.bind(i++, v.v_fetched);
  bind_optional_blob(st, i++, v.edge_routing);
  if (v.props_hash) bind_text(st, i++, *v.props_hash);
  else st.bind(i++);
  st.bind(i++, bits_of(v.next_pre_key_id));
  st.bind(i++, bits_of(v.first_unupload));
  st.bind(i++, v.server_has_prekeys ? 1 : 0);
  bind_optional_blob(st, i++, v.nct_salt);
  bind_optional_blob(st, i++, v.cert_chain);
  st.bind(i++, v.login_counter);
  st.bind(i++, v.lid_migrated ? 1 : 0);
  st.bind(i++, v.rotation_ms);
  st.bind(i++, v.read_receipts_disabled ? 1 : 0);
  st.bind(i++, v.app_state_bootstrap_owed ? 1 : 0);
  bind_text(st, i++, v.app_state_refused);
  st.exec();
}

// The row as read, in table order.
struct DeviceRow {
  std::string lid, pn;
  std::int64_t registration_id = 0;
  Bytes noise_key, identity_key, signed_pre_key;
  std::int64_t signed_pre_key_id = 0;
  Bytes signature, adv_secret;
  std::optional<Bytes> account;
  std::string push_name;
  std::int64_t v_primary = 0, v_secondary = 0, v_tertiary = 0, v_fetched = 0;
  std::optional<Bytes> edge_routing;
  std::optional<std::string> props_hash;
  std::int64_t next_pre_key_id = 0;
  std::optional<Bytes> nct_salt;
  bool server_has_prekeys = false;
  std::optional<Bytes> cert_chain;
  std::int32_t login_counter = 0;
  std::int64_t first_unupload = 0;
  bool lid_migrated = false;
  std::int64_t rotation_ms = 0;
  bool read_receipts_disabled = false;
  bool app_state_bootstrap_owed = false;
  std::string app_state_refused;
};

std::optional<Bytes> optional_bytes(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return column_bytes(c);
}

}  // namespace

StoreResult<oriel_signal::KeyPair> SqliteStore::deserialize_keypair(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 64)
    return std::unexpected(StoreError::validation(fmt::format("Invalid KeyPair length: {}", bytes.size())));
  auto priv = oriel_signal::PrivateKey::deserialize(bytes.subspan(0, 32));
  if (!priv) return std::unexpected(StoreError::serialization(Error("invalid private key")));
  oriel_signal::crypto::Key32 pub{};
  std::copy(bytes.begin() + 32, bytes.end(), pub.begin());
  return oriel_signal::KeyPair{oriel_signal::PublicKey(pub), *priv};
}

StoreTask<void> SqliteStore::save(std::shared_ptr<const store::Device> device) {
  auto values = std::make_shared<DeviceValues>(values_of(*device));
  {
    // A stored JID text that did not parse is written back until the record has its own.
    std::lock_guard lk(kept_mutex_);
    if (device->lid) kept_.lid.reset();
    else if (kept_.lid) values->lid = *kept_.lid;
    if (device->pn) kept_.pn.reset();
    else if (kept_.pn) values->pn = *kept_.pn;
  }
  auto job = [values = std::shared_ptr<const DeviceValues>(values), id = device_id_](Connection& c) -> JobResult<void> {
    write_device(c, *values, id, true);
    return {};
  };
  co_return co_await with_retry("save_device_data", RetryLog::Op, std::move(job));
}

StoreTask<std::int32_t> SqliteStore::create() {
  auto values = std::make_shared<const DeviceValues>(values_of(store::Device::create()));
  auto job = [values, id = device_id_](Connection& c) -> JobResult<std::int32_t> {
    write_device(c, *values, id, false);
    return id;
  };
  co_return co_await with_retry("create_new_device", RetryLog::Op, std::move(job));
}

StoreTask<bool> SqliteStore::exists() {
  auto job = [id = device_id_](Connection& c) -> JobResult<bool> {
    auto& st = c.prepare("SELECT COUNT(*) FROM device WHERE id = ?");
    st.bind(1, id);
    st.executeStep();
    return st.getColumn(0).getInt64() > 0;
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::optional<store::Device>> SqliteStore::load() {
  auto job = [id = device_id_](Connection& c) -> JobResult<std::optional<DeviceRow>> {
    auto& st = c.prepare(
        "SELECT id, lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
        "signed_pre_key_signature, adv_secret_key, account, push_name, app_version_primary, app_version_secondary, "
        "app_version_tertiary, app_version_last_fetched_ms, edge_routing_info, props_hash, next_pre_key_id, nct_salt, "
        "server_has_prekeys, server_cert_chain, login_counter, first_unupload_pre_key_id, lid_migrated, "
        "last_signed_pre_key_rotation_ms, read_receipts_disabled, app_state_bootstrap_owed, app_state_refused FROM device "
        "WHERE id = ? "
        "LIMIT ?");
    st.bind(1, id);
    st.bind(2, 1);
    if (!st.executeStep()) return std::optional<DeviceRow>();
    DeviceRow r;
    int i = 1;
    r.lid = st.getColumn(i++).getString();
    r.pn = st.getColumn(i++).getString();
    r.registration_id = st.getColumn(i++).getInt64();
    r.noise_key = column_bytes(st.getColumn(i++));
    r.identity_key = column_bytes(st.getColumn(i++));
    r.signed_pre_key = column_bytes(st.getColumn(i++));
    r.signed_pre_key_id = st.getColumn(i++).getInt64();
    r.signature = column_bytes(st.getColumn(i++));
    r.adv_secret = column_bytes(st.getColumn(i++));
    r.account = optional_bytes(st.getColumn(i++));
    r.push_name = st.getColumn(i++).getString();
    r.v_primary = st.getColumn(i++).getInt64();
    r.v_secondary = st.getColumn(i++).getInt64();
    r.v_tertiary = st.getColumn(i++).getInt64();
    r.v_fetched = st.getColumn(i++).getInt64();
    r.edge_routing = optional_bytes(st.getColumn(i++));
    if (auto col = st.getColumn(i++); !col.isNull()) r.props_hash = col.getString();
    r.next_pre_key_id = st.getColumn(i++).getInt64();
    r.nct_salt = optional_bytes(st.getColumn(i++));
    r.server_has_prekeys = st.getColumn(i++).getInt64() != 0;
    r.cert_chain = optional_bytes(st.getColumn(i++));
    r.login_counter = static_cast<std::int32_t>(st.getColumn(i++).getInt64());
    r.first_unupload = st.getColumn(i++).getInt64();
    r.lid_migrated = st.getColumn(i++).getInt64() != 0;
    r.rotation_ms = st.getColumn(i++).getInt64();
    r.read_receipts_disabled = st.getColumn(i++).getInt64() != 0;
    r.app_state_bootstrap_owed = st.getColumn(i++).getInt64() != 0;
    r.app_state_refused = st.getColumn(i++).getString();
    return std::optional(std::move(r));
  };
  auto row = co_await direct(std::move(job));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return std::optional<store::Device>();
  DeviceRow& r = **row;
  auto log = oriel_core::log::logger(kLogTarget);
  store::Device d;
  KeptJids kept;
  const auto jid_of = [&](const std::string& text, const char* column, std::optional<std::string>& keep) {
    std::optional<oriel_binary::Jid> out;
    if (text.empty()) return out;
    if (auto j = oriel_binary::Jid::from_str(text)) {
      out = std::move(*j);
    } else {
      // Kept as stored (save writes it back) and reported, never replaced by empty text.
      keep = text;
      log->warn("device {} column {} holds a JID that does not parse ({} bytes); kept as stored", device_id_, column,
                text.size());
    }
    return out;
  };
  d.pn = jid_of(r.pn, "pn", kept.pn);
  d.lid = jid_of(r.lid, "lid", kept.lid);
  const std::array<const Bytes*, 3> blobs{&r.noise_key, &r.identity_key, &r.signed_pre_key};
  const std::array<oriel_signal::KeyPair*, 3> pairs{&d.noise_key, &d.identity_key, &d.signed_pre_key};
  for (std::size_t k = 0; k < 3; ++k) {
    auto kp = deserialize_keypair(*blobs[k]);
    if (!kp) co_return std::unexpected(kp.error());
    *pairs[k] = std::move(*kp);
  }
  if (r.signature.size() != 64)
    co_return std::unexpected(StoreError::validation("Invalid signed_pre_key_signature length"));
  std::copy(r.signature.begin(), r.signature.end(), d.signed_pre_key_signature.begin());
  if (r.adv_secret.size() != 32) co_return std::unexpected(StoreError::validation("Invalid adv_secret_key length"));
  std::copy(r.adv_secret.begin(), r.adv_secret.end(), d.adv_secret_key.begin());
  if (r.account) {
    auto acc = store::account_codec::from_bytes(*r.account);
    if (!acc) co_return std::unexpected(StoreError::serialization(Error(acc.error().message())));
    d.account = std::make_shared<const oriel_proto::ADVSignedDeviceIdentity>(std::move(*acc));
  }
  d.app_version_tertiary =
      r.v_tertiary >= 0 && r.v_tertiary <= 4294967295LL ? static_cast<std::uint32_t>(r.v_tertiary) : 0;
  if (r.cert_chain) {
    auto chain = oriel_proto::stored::decode_server_cert_chain(*r.cert_chain);
    if (chain) {
      d.server_cert_chain = *chain;
    } else {
      log->warn("device {} server_cert_chain blob ({} bytes) failed to decode: {}; dropping cache, next connect will "
                "use XX",
                device_id_, r.cert_chain->size(), chain.error().source());
    }
  }
  d.registration_id = u32_of(r.registration_id);
  d.signed_pre_key_id = u32_of(r.signed_pre_key_id);
  d.push_name = std::move(r.push_name);
  d.app_version_primary = u32_of(r.v_primary);
  d.app_version_secondary = u32_of(r.v_secondary);
  d.app_version_last_fetched_ms = r.v_fetched;
  if (r.edge_routing) d.edge_routing_info = oriel_core::SharedBytes::from_vector(std::move(*r.edge_routing));
  d.props_hash = std::move(r.props_hash);
  d.next_pre_key_id = u32_of(r.next_pre_key_id);
  if (r.nct_salt) d.nct_salt = oriel_core::SharedBytes::from_vector(std::move(*r.nct_salt));
  d.server_has_prekeys = r.server_has_prekeys;
  d.login_counter = r.login_counter;
  d.first_unupload_pre_key_id = u32_of(r.first_unupload);
  d.lid_migrated = r.lid_migrated;
  d.last_signed_pre_key_rotation_ms = r.rotation_ms;
  d.read_receipts_disabled = r.read_receipts_disabled;
  d.app_state_bootstrap_owed = r.app_state_bootstrap_owed;
  d.app_state_refused = split_refused_collections(r.app_state_refused);
  d.client_profile = store::ClientProfile::web();
  d.nct_salt_synced = false;
  {
    std::lock_guard lk(kept_mutex_);
    kept_ = std::move(kept);
  }
  co_return std::optional(std::move(d));
}

// ---- snapshot and resource report ----

StoreTask<void> SqliteStore::snapshot_db(std::string name, std::optional<Bytes> extra) {
  auto clean = sanitize_snapshot_name(name);
  if (!clean) co_return std::unexpected(clean.error());
  auto job = [db_path = database_path_, clean = std::move(*clean), extra = std::move(extra)](Connection& c)
      -> JobResult<void> {
    const std::int64_t secs = oriel_core::time::time_provider().now_millis() / 1000;
    const std::string target = fmt::format("{}.snapshot-{}-{}", db_path, secs, clean);
    // The copy holds the account's keys: create it private (and refuse anything already
    // there, links included) before SQLite fills it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return job_fail<void>(
          StoreError::database(Error(fmt::format("unable to create snapshot file: {}", std::strerror(errno)))));
    ::close(fd);
    try {
      auto& st = c.prepare("VACUUM INTO ?");
      bind_text(st, 1, target);
      st.exec();
    } catch (const std::exception& e) {
      ::unlink(target.c_str());
      return std::unexpected(JobError{DbError::from(e)});
    }
    if (extra) {
      const std::string side = target + ".json";
      const int sfd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (sfd < 0) return job_fail<void>(StoreError::io(std::error_code(errno, std::generic_category())));
      std::size_t done = 0;
      while (done < extra->size()) {
        const ssize_t n = ::write(sfd, extra->data() + done, extra->size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(sfd);
          return job_fail<void>(StoreError::io(std::error_code(err, std::generic_category())));
        }
        done += static_cast<std::size_t>(n);
      }
      if (::close(sfd) != 0) return job_fail<void>(StoreError::io(std::error_code(errno, std::generic_category())));
    }
    return {};
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

StoreTask<store::StorageResourceReport> SqliteStore::resource_report() {
  auto work = [pool = pool_, read_pool = read_pool_]() -> store::StorageResourceReport {
    auto lease = pool->try_acquire();
    if (!lease) return {};
    auto page_size = pragma_i64(**lease, 0);
    auto page_count = pragma_i64(**lease, 1);
    auto cache_size = pragma_i64(**lease, 2);
    if (!page_size || !page_count || !cache_size) return {};
    const std::uint64_t ps = static_cast<std::uint64_t>(std::max<std::int64_t>(*page_size, 0));
    const std::uint64_t pc = static_cast<std::uint64_t>(std::max<std::int64_t>(*page_count, 0));
    std::uint64_t cache_bytes;
    if (*cache_size < 0) {
      const std::uint64_t kib = *cache_size == std::numeric_limits<std::int64_t>::min()
                                    ? (1ULL << 63)
                                    : static_cast<std::uint64_t>(-*cache_size);
      cache_bytes = kib >= (1ULL << 54) ? std::numeric_limits<std::uint64_t>::max() : kib * 1024;
    } else {
      cache_bytes = sat_mul(static_cast<std::uint64_t>(*cache_size), ps);
    }
    const std::uint64_t db_bytes = sat_mul(ps, pc);
    const std::uint64_t per_conn = std::min(db_bytes, cache_bytes);
    std::uint64_t conns = std::max<std::size_t>(pool->open_count(), 1);
    if (read_pool) conns += read_pool->open_count();
    store::StorageResourceReport out;
    out.cache_bytes = sat_mul(per_conn, conns);
    out.page_count = pc;
    return out;
  };
  try {
    co_return co_await oriel_core::runtime::blocking(rt_, std::move(work));
  } catch (const oriel_core::runtime::BlockingTaskFailed&) {
    co_return store::StorageResourceReport{};
  }
}

}  // namespace oriel_sqlite_storage
