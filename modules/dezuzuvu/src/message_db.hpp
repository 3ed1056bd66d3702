#pragma once
// Where a web identity's two databases live, and the message database: the text
// messages the web route received (and sent), which `inbox` hands to the fleet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

namespace dezuzuvu {

// MARLO_DEZUZUVU_SESSION when set and not empty; else
// fleet_home/var/dezuzuvu/<name>/session.db, except that "personal" falls back to the
// flat fleet_home/var/dezuzuvu/session.db when only that exists. Fails only for a name
// that cannot be a path component (check_identity_name).
std::expected<std::filesystem::path, std::string> session_path(std::string_view identity_name);

// session_path with the file name replaced by "messages.db".
std::expected<std::filesystem::path, std::string> messages_path(std::string_view identity_name);

// True when metadata of `path` can be read.
bool path_exists(const std::filesystem::path& path);

// The statements that create the message database's schema; each leaves alone whatever
// already exists under its name.
inline constexpr const char* kMessageSchema =
    "CREATE TABLE IF NOT EXISTS messages ("
    " platform_id TEXT PRIMARY KEY,"
    " from_id TEXT NOT NULL,"
    " display TEXT,"
    " is_group INTEGER NOT NULL DEFAULT 0,"
    " from_me INTEGER NOT NULL DEFAULT 0,"
    " body TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " seen_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The local verbs use SQLite directly, without the wrapper library, whose static
// initialisation (the standard streams) and code a start of the program a user runs would
// otherwise pay for.

// Closes a connection of the local verbs.
struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// Opens `path` with the sqlite3_open_v2 `flags` and a 5000 ms busy wait. Error: SQLite's
// message.
std::expected<Connection, std::string> open_connection(const std::filesystem::path& path, int flags);

// Runs the statements of `sql` on `db`. A failure throws SQLite::Exception with the
// connection's message.
void exec(sqlite3* db, const char* sql);

// One prepared statement of a connection, finalized on every path. A failure throws
// SQLite::Exception with the connection's message, as the wrapper library does. Column
// views stay valid until the next step.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr); rc != SQLITE_OK) fail(rc);
  }
  ~Query() { sqlite3_finalize(statement_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(statement_, index, value)); }
  void bind(int index, std::string_view value) {
    check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void bind_null(int index) { check(sqlite3_bind_null(statement_, index)); }
  // Makes the statement ready to run again with no parameter bound; throws the error of
  // the last run, if it failed.
  void reset() {
    check(sqlite3_reset(statement_));
    check(sqlite3_clear_bindings(statement_));
  }
  // True with a row, false at the end.
  bool step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(rc);
    return false;
  }
  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  bool is_text(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_TEXT; }
  // The column's bytes as stored (a NULL reads as empty).
  std::string_view bytes(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  // The rows the connection's last finished INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) fail(rc);
  }
  [[noreturn]] void fail(int rc) const { throw SQLite::Exception(db_, rc); }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Creates the directory chain (0700) and the file (0600) when missing, opens it with a
// 5000 ms busy wait, turns on WAL and creates the schema (kMessageSchema, left out when
// every object it names is already there). Errors: "creating {dir}: …",
// "opening {path}: …", "enabling WAL: …", "creating the message table: …".
std::expected<Connection, std::string> open_message_connection(const std::filesystem::path& path);

// open_message_connection's steps before and after the open itself, which open_messages
// shares: the file made (0600, its directories 0700) when missing, then WAL and the
// schema on the open connection.
std::expected<void, std::string> create_message_file(const std::filesystem::path& path);
std::expected<void, std::string> set_up_messages(sqlite3* db);

// open_message_connection through the wrapper library, for the network verbs. Defined
// here so that only a program that calls it links the library's connection.
inline std::expected<std::unique_ptr<SQLite::Database>, std::string> open_messages(
    const std::filesystem::path& path) {
  if (auto created = create_message_file(path); !created) return std::unexpected(created.error());
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE, 5000);
  } catch (const std::exception& e) {
    return std::unexpected("opening " + path.string() + ": " + e.what());
  }
  if (auto ready = set_up_messages(db->getHandle()); !ready) return std::unexpected(ready.error());
  return db;
}

// One received or sent message as the message database stores it.
struct StoredMessage {
  std::string platform_id;
  std::string from;                    // sender: phone digits or LID user part
  std::optional<std::string> display;  // display name; none = NULL
  bool is_group = false;
  bool from_me = false;
  std::optional<std::string> text;     // none when the body is not text (nothing stored)
  std::int64_t at = 0;                 // the message's own timestamp, Unix seconds
};

// Inserts the message unless its platform id is already stored (the first copy wins).
// Answers true when a row was added; false for a duplicate or a non-text body.
// Error: "storing a message: {error}".
std::expected<bool, std::string> store_message(SQLite::Database& db, const StoredMessage& message);

// store_message's insert prepared once, for many messages on one connection (which must
// outlive it). Not thread-safe.
class MessageInserter {
 public:
  // Error: "storing a message: {error}".
  static std::expected<MessageInserter, std::string> prepare(SQLite::Database& db);
  // As store_message.
  std::expected<bool, std::string> store(const StoredMessage& message);

 private:
  explicit MessageInserter(std::unique_ptr<Query> insert) : insert_(std::move(insert)) {}
  std::unique_ptr<Query> insert_;
};

}  // namespace dezuzuvu
