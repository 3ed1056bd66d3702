// The SQLite work of `inbox --peek` in a program of its own, straight on sqlite3: open the
// message database, read the cursor and the rows after it in one read transaction, print
// them, close. A process that does it costs what the verb cannot go below.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  // The log and shared-memory files stay at close, as the verb's connection keeps them.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  int ok = sqlite3_exec(db, "PRAGMA journal_size_limit=1073741824", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_int64 cursor = 0;
  sqlite3_stmt* st = nullptr;
  if (ok && sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'dispatch_cursor'", -1, &st,
                               nullptr) == SQLITE_OK) {
    if (sqlite3_step(st) == SQLITE_ROW) cursor = std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  ok = ok && sqlite3_prepare_v2(db,
                                "SELECT rowid, from_id, display, body, at, is_group FROM messages "
                                "WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC",
                                -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int64(st, 1, cursor);
    while (sqlite3_step(st) == SQLITE_ROW)
      std::printf("%s: %s\n", sqlite3_column_text(st, 1), sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ok ? 0 : 1;
}
