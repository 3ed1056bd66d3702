#include "message_db.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "fleet_home.hpp"

namespace dezuzuvu {
namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<fs::path, std::string> session_path(std::string_view identity_name) {
  const char* overridden = std::getenv("MARLO_DEZUZUVU_SESSION");
  if (overridden && *overridden) return fs::path(overridden);
  if (auto ok = check_identity_name(identity_name); !ok) return std::unexpected(ok.error());
  const fs::path base = fleet_home() / "var" / "dezuzuvu";
  fs::path p = base / fs::path(std::string(identity_name)) / "session.db";
  if (identity_name == "personal" && !path_exists(p)) {
    const fs::path flat = base / "session.db";
    if (path_exists(flat)) return flat;
  }
  return p;
}

std::expected<fs::path, std::string> messages_path(std::string_view identity_name) {
  auto p = session_path(identity_name);
  if (!p) return p;
  p->replace_filename("messages.db");
  return p;
}

namespace {

// True when `sql` compiles against the schema the connection holds in memory: no page is
// read, though a name it cannot find makes SQLite check that the schema is current.
bool compiles(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  sqlite3_finalize(statement);
  return rc == SQLITE_OK;
}

// True when every statement of kMessageSchema would change nothing: the table `messages`
// with its index `messages_at`, and a table or view `meta`, exist, and no table or view
// has the index's name too (an edited schema can hold both). Answering false only costs
// running the statements, whose own checks and errors then apply as written.
bool schema_in_place(sqlite3* db) {
  return compiles(db, "SELECT 1 FROM main.messages INDEXED BY messages_at, main.meta") &&
         !compiles(db, "SELECT 1 FROM main.messages_at");
}

}  // namespace

std::expected<Connection, std::string> open_connection(const fs::path& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  Connection db(handle);
  if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(handle)));
  sqlite3_busy_timeout(handle, 5000);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK)
    throw SQLite::Exception(db, rc);
}

// Created here so that it is private from the start; SQLite gives its -wal and -shm files
// the same permissions. Only when opening fails are the directories made (0700), so a
// store that exists costs one call; a failure to make them is reported as before the file
// could be opened.
std::expected<void, std::string> create_message_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && path.has_parent_path()) {
    if (auto made = create_directories(path.parent_path(), 0700); !made)
      return std::unexpected(made.error());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return std::unexpected(fmt::format("opening {}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
  return {};
}

std::expected<void, std::string> set_up_messages(sqlite3* db) {
  // The last connection to close keeps the log and shared-memory files, the log checkpointed
  // and emptied, rather than deleting both: a local verb polled again and again would
  // otherwise create and delete two files each run, about a seventh of an `inbox --peek`.
  // The limit only makes the close empty the log; a log never grows that far.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  try {
    exec(db, "PRAGMA journal_size_limit=1073741824");
    Query wal(db, "PRAGMA journal_mode=WAL");
    wal.step();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("enabling WAL: {}", e.what()));
  }
  // The pragma loaded the schema; when it already holds everything, the statements that
  // create it would each take a read lock only to find so.
  if (schema_in_place(db)) return {};
  try {
    exec(db, kMessageSchema);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("creating the message table: {}", e.what()));
  }
  return {};
}

std::expected<Connection, std::string> open_message_connection(const fs::path& path) {
  if (auto created = create_message_file(path); !created) return std::unexpected(created.error());
  auto db = open_connection(path, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(fmt::format("opening {}: {}", path.string(), db.error()));
  if (auto ready = set_up_messages(db->get()); !ready) return std::unexpected(ready.error());
  return db;
}

std::expected<bool, std::string> store_message(SQLite::Database& db, const StoredMessage& m) {
  if (!m.text) return false;
  auto inserter = MessageInserter::prepare(db);
  if (!inserter) return std::unexpected(inserter.error());
  return inserter->store(m);
}

std::expected<MessageInserter, std::string> MessageInserter::prepare(SQLite::Database& db) {
  try {
    return MessageInserter(std::make_unique<Query>(
        db.getHandle(),
        "INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, "
        "at, seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("storing a message: {}", e.what()));
  }
}

std::expected<bool, std::string> MessageInserter::store(const StoredMessage& m) {
  if (!m.text) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t seen_at = now < 0 ? 0 : static_cast<std::int64_t>(now);
  try {
    Query& insert = *insert_;
    insert.reset();
    insert.bind(1, m.platform_id);
    insert.bind(2, m.from);
    if (m.display) insert.bind(3, *m.display);
    else insert.bind_null(3);
    insert.bind(4, std::int64_t{m.is_group ? 1 : 0});
    insert.bind(5, std::int64_t{m.from_me ? 1 : 0});
    insert.bind(6, *m.text);
    insert.bind(7, m.at);
    insert.bind(8, seen_at);
    insert.step();
    return insert.changes() > 0;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("storing a message: {}", e.what()));
  }
}

}  // namespace dezuzuvu
