#pragma once
// Whether a web identity's session database holds a linked device. A failed `pair` leaves
// the database behind with a device record but no account, so the file alone does not say
// that a session exists.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace dezuzuvu {

enum class SessionState {
  Missing,     // no file there
  Unlinked,    // a database without a device record, or whose record holds no account JID
  Linked,      // the device record holds the account's JID
  Unreadable,  // a file that cannot be read as a database (the session store says why)
};

// Reads the device record of the session database at `path` read-only; changes nothing.
SessionState session_state(const std::filesystem::path& path);
// The same reading through a connection already open on the database (never Missing).
SessionState session_state_of(SQLite::Database& db);

// Whether the linked session's device record says the initial sync of the phone's app
// state is still owed (the next `listen` runs it). False when the record or the column is
// absent or the file cannot be read. Read-only.
bool initial_sync_owed(const std::filesystem::path& path);
// The app-state collections the service refused when the session last asked for them
// (wire names), which the next `listen` asks for again. Empty when there are none, the
// column is absent or the file cannot be read. Read-only.
std::vector<std::string> refused_collections(const std::filesystem::path& path);
// The history blobs the account's phone sent that the session database still holds to
// apply (0 when there are none, the table is missing or the file cannot be read).
std::uint64_t owed_history_blobs(const std::filesystem::path& path);

// Whether the web verbs take the database as an existing session: linked, or unreadable
// (opening it as the session store then reports what is wrong).
inline bool counts_as_session(SessionState state) {
  return state == SessionState::Linked || state == SessionState::Unreadable;
}

}  // namespace dezuzuvu
