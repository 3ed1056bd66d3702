#include "session_state.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "message_db.hpp"
#include "oriel_binary/jid.hpp"

namespace dezuzuvu {

SessionState session_state(const std::filesystem::path& path) {
  if (!path_exists(path)) return SessionState::Missing;
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY, 5000);
    return session_state_of(db);
  } catch (const std::exception&) {
    return SessionState::Unreadable;
  }
}

SessionState session_state_of(SQLite::Database& db) {
  try {
    // The first schema keyed the record by its LID; later ones number it, the client's
    // own record being 1.
    bool has_pn = false;
    bool has_id = false;
    SQLite::Statement columns(db, "SELECT name FROM pragma_table_info('device')");
    while (columns.executeStep()) {
      const std::string name = columns.getColumn(0).getString();
      has_pn = has_pn || name == "pn";
      has_id = has_id || name == "id";
    }
    if (!has_pn) return SessionState::Unlinked;
    SQLite::Statement record(db, has_id ? "SELECT pn FROM device WHERE id = 1" : "SELECT pn FROM device LIMIT 1");
    if (!record.executeStep()) return SessionState::Unlinked;
    const auto pn = record.getColumn(0);
    if (!pn.isText()) return SessionState::Unlinked;
    auto jid = oriel_binary::Jid::from_str(pn.getString());
    return jid && !jid->user_view().empty() ? SessionState::Linked : SessionState::Unlinked;
  } catch (const std::exception&) {
    return SessionState::Unreadable;
  }
}

}  // namespace dezuzuvu
