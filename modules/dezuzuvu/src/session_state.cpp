#include "session_state.hpp"

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "message_db.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_sqlite_storage/session_schema.hpp"

namespace dezuzuvu {
namespace {

SessionState session_state_on(sqlite3* db) {
  try {
    // The first schema keyed the record by its LID; later ones number it, the client's
    // own record being 1.
    bool has_pn = false;
    bool has_id = false;
    Query columns(db, "SELECT name FROM pragma_table_info('device')");
    while (columns.step()) {
      const std::string_view name = columns.bytes(0);
      has_pn = has_pn || name == "pn";
      has_id = has_id || name == "id";
    }
    if (!has_pn) return SessionState::Unlinked;
    Query record(db, has_id ? "SELECT pn FROM device WHERE id = 1" : "SELECT pn FROM device LIMIT 1");
    if (!record.step()) return SessionState::Unlinked;
    if (!record.is_text(0)) return SessionState::Unlinked;
    auto jid = oriel_binary::Jid::from_str(record.bytes(0));
    return jid && !jid->user_view().empty() ? SessionState::Linked : SessionState::Unlinked;
  } catch (const std::exception&) {
    return SessionState::Unreadable;
  }
}

bool has_device_column(sqlite3* db, std::string_view column) {
  Query columns(db, "SELECT name FROM pragma_table_info('device')");
  while (columns.step()) {
    if (columns.bytes(0) == column) return true;
  }
  return false;
}

}  // namespace

bool initial_sync_owed(const std::filesystem::path& path) {
  if (!path_exists(path)) return false;
  auto db = open_connection(path, SQLITE_OPEN_READONLY);
  if (!db) return false;
  try {
    if (has_device_column(db->get(), "app_state_bootstrap_owed")) {
      Query record(db->get(), "SELECT app_state_bootstrap_owed FROM device WHERE id = 1");
      if (record.step() && record.integer(0) != 0) return true;
    }
    // A session that a build before the migration owing the sync to earlier links linked
    // owes it too: the next start's migration records that.
    Query table(db->get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    table.bind(1, oriel_sqlite_storage::kMigrationTable);
    if (!table.step()) return false;
    const auto recorded = fmt::format("SELECT 1 FROM {} WHERE version = ?", oriel_sqlite_storage::kMigrationTable);
    Query version(db->get(), recorded.c_str());
    version.bind(1, oriel_sqlite_storage::kBootstrapOwedToEarlierLinksVersion);
    return !version.step() && session_state_on(db->get()) == SessionState::Linked;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> refused_collections(const std::filesystem::path& path) {
  std::vector<std::string> out;
  if (!path_exists(path)) return out;
  auto db = open_connection(path, SQLITE_OPEN_READONLY);
  if (!db) return out;
  try {
    if (!has_device_column(db->get(), "app_state_refused")) return out;
    Query record(db->get(), "SELECT app_state_refused FROM device WHERE id = 1");
    if (!record.step() || !record.is_text(0)) return out;
    out = oriel_sqlite_storage::split_refused_collections(record.bytes(0));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

SessionState session_state(const std::filesystem::path& path) {
  if (!path_exists(path)) return SessionState::Missing;
  auto db = open_connection(path, SQLITE_OPEN_READONLY);
  if (!db) return SessionState::Unreadable;
  return session_state_on(db->get());
}

SessionState session_state_of(SQLite::Database& db) { return session_state_on(db.getHandle()); }

std::uint64_t owed_history_blobs(const std::filesystem::path& path) {
  if (!path_exists(path)) return 0;
  auto db = open_connection(path, SQLITE_OPEN_READONLY);
  if (!db) return 0;
  try {
    Query table(db->get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pending_history_syncs'");
    if (!table.step()) return 0;
    // The client's own record is device 1.
    Query count(db->get(), "SELECT COUNT(*) FROM pending_history_syncs WHERE device_id = 1");
    return count.step() ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, count.integer(0))) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace dezuzuvu
