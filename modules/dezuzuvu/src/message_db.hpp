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
#include <SQLiteCpp/Statement.h>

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

// Creates the directory chain (0700) and the file (0600) when missing, opens it with a
// 5000 ms busy wait, turns on WAL and creates the schema (kMessageSchema, left out when
// every object it names is already there). Errors: "creating {dir}: …",
// "opening {path}: …", "enabling WAL: …", "creating the message table: …".
std::expected<std::unique_ptr<SQLite::Database>, std::string> open_messages(
    const std::filesystem::path& path);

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
  explicit MessageInserter(std::unique_ptr<SQLite::Statement> insert) : insert_(std::move(insert)) {}
  std::unique_ptr<SQLite::Statement> insert_;
};

}  // namespace dezuzuvu
