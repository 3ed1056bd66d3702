// Where the databases live, how the message database is opened, and how rows are stored.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <SQLiteCpp/Statement.h>

#include "cli_harness.hpp"
#include "message_db.hpp"

namespace dezuzuvu {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;

// The tests call the path and database functions directly in this process. Every path they use is
// built under `fleet_`, which comes from the base fixture, apart from the override paths in the
// path test, which are compared but not opened.
class MessageDb : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    apply_env_in_process();
  }
  // Creates an empty file along with any missing parent directories. An existing file at that path
  // is truncated, because the stream opens for plain output.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  unsigned mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
    return st.st_mode & 0777;
  }
};

TEST_F(MessageDb, SessionPathRules) {
  const fs::path base = fleet_ / "var" / "dezuzuvu";
  EXPECT_EQ(*session_path("work"), base / "work" / "session.db");
  EXPECT_EQ(*messages_path("work"), base / "work" / "messages.db");
  EXPECT_EQ(*session_path("personal"), base / "personal" / "session.db");
  touch(base / "session.db");  // the flat legacy file
  EXPECT_EQ(*session_path("personal"), base / "session.db");
  // Only `session.db` was created in the flat place, yet the messages path moves as well: it
  // follows the directory chosen for the session instead of looking for its own file.
  EXPECT_EQ(*messages_path("personal"), base / "messages.db");
  EXPECT_EQ(*session_path("work"), base / "work" / "session.db");  // only "personal" falls back
  // Both files exist from here on, and the one in the account's own directory wins over the flat
  // one.
  touch(base / "personal" / "session.db");
  EXPECT_EQ(*session_path("personal"), base / "personal" / "session.db");

  ::setenv("MARLO_DEZUZUVU_SESSION", "/tmp/x/s.db", 1);
  // The override applies whatever the account name is, and the messages database goes beside the
  // named session file: `/tmp/x/s.db` gives `/tmp/x/messages.db`.
  EXPECT_EQ(*session_path("any"), fs::path("/tmp/x/s.db"));
  EXPECT_EQ(*messages_path("other"), fs::path("/tmp/x/messages.db"));
  ::setenv("MARLO_DEZUZUVU_SESSION", "", 1);
  // An empty variable counts as unset, so the ordinary layout is back. The bad names below depend
  // on this, since an active override would answer for a name such as "any" without using it as a
  // directory.
  EXPECT_EQ(*session_path("work"), base / "work" / "session.db");

  for (const char* bad : {"..", ".", "a/b", ""}) EXPECT_FALSE(session_path(bad).has_value()) << bad;
}

TEST_F(MessageDb, OpeningCreatesPrivateDirectoriesFileAndSchema) {
  const fs::path path = fleet_ / "var" / "dezuzuvu" / "new" / "messages.db";
  auto db = open_messages(path);
  ASSERT_TRUE(db) << db.error();
  // Both the directory that holds the file and one two levels higher are checked, so the private
  // mode has to cover the intermediate directories too.
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  EXPECT_EQ(mode(fleet_ / "var"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  SQLite::Statement jm(**db, "PRAGMA journal_mode");
  ASSERT_TRUE(jm.executeStep());
  EXPECT_EQ(jm.getColumn(0).getString(), "wal");
  SQLite::Statement schema(**db, "SELECT name FROM sqlite_master ORDER BY name");
  std::vector<std::string> names;
  while (schema.executeStep()) names.push_back(schema.getColumn(0).getString());
  // The list is exact, so any table or index added to the schema has to be added here. The two
  // `sqlite_autoindex` entries are made by SQLite itself for the text primary keys of `messages`
  // and `meta`.
  EXPECT_EQ(names, (std::vector<std::string>{"messages", "messages_at", "meta", "sqlite_autoindex_messages_1",
                                             "sqlite_autoindex_meta_1"}));
  EXPECT_TRUE(fs::exists(path.string() + "-wal") ? mode(path.string() + "-wal") == 0600u : true);
}

// The last connection to close checkpoints the log into the database and empties it, and
// leaves the log and shared-memory files in place, private, for the next open: whichever
// way it was opened, the wrapper's connection of the network verbs or the local verbs'
// own, and whichever of the two wrote.
TEST_F(MessageDb, ClosingKeepsTheEmptiedLogBesideTheDatabase) {
  const fs::path path = fleet_ / "var" / "dezuzuvu" / "kept" / "messages.db";
  const std::string wal = path.string() + "-wal";
  const std::string shm = path.string() + "-shm";
  // Round 0 writes through the wrapper and closes it last; round 1 writes through the local
  // connection and closes that last. Round 1 also opens over the emptied log and shared-memory
  // files that round 0 left behind.
  for (int round = 0; round < 2; ++round) {
    const bool local_last = round == 1;
    {
      auto wrapped = open_messages(path);
      ASSERT_TRUE(wrapped) << wrapped.error();
      auto local = open_message_connection(path);
      ASSERT_TRUE(local) << local.error();
      for (int i = 0; i < 50; ++i) {
        // The round is part of the id because `platform_id` is the primary key: without it, round
        // 1 would collide with the rows of round 0.
        const std::string id = "id-" + std::to_string(round) + "-" + std::to_string(i);
        if (local_last) {
          Query insert(local->get(),
                       "INSERT INTO messages (platform_id, from_id, body, at, seen_at) VALUES (?1, '1', ?2, 0, 0)");
          insert.bind(1, id);
          insert.bind(2, std::string(1000, 'x'));
          insert.step();
        } else {
          const StoredMessage m{id, "447700900123", std::nullopt, false, false, std::string(1000, 'x'), i};
          ASSERT_EQ(store_message(**wrapped, m), true);
        }
      }
      EXPECT_GT(fs::file_size(wal), 0u);
      // Closes the connection that did not write. The writer stays open until the end of the
      // enclosing block, which makes it the last to close.
      if (local_last) wrapped->reset();
      else local.value().reset();
      EXPECT_GT(fs::file_size(wal), 0u) << "only the last connection empties the log";
    }
    // These are fatal checks because the size and mode calls after them need the files to exist.
    ASSERT_TRUE(fs::exists(wal));
    ASSERT_TRUE(fs::exists(shm));
    EXPECT_EQ(fs::file_size(wal), 0u);
    EXPECT_EQ(mode(wal), 0600u);
    EXPECT_EQ(mode(shm), 0600u);
    // Every row is in the database file itself: read without the log, as a copy of the
    // file alone would be.
    const fs::path copy = fleet_ / "copy.db";
    // Round 1 copies over the file left by round 0, hence the overwrite option. No log is copied
    // with it, so rows that had stayed in the log would be missing from the count.
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    SQLite::Database alone(copy.string(), SQLite::OPEN_READONLY);
    // Rows accumulate over the rounds: 50 after round 0 and 100 after round 1.
    EXPECT_EQ(alone.execAndGet("SELECT count(*) FROM messages").getInt(), 50 * (round + 1));
  }
}

TEST_F(MessageDb, OpeningReportsWhatFailed) {
  touch(fleet_ / "plainfile");
  // A regular file stands where a directory is needed, so creating the parent fails. The message
  // must name that parent directory, not the database file.
  auto under_file = open_messages(fleet_ / "plainfile" / "x" / "messages.db");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("creating " + (fleet_ / "plainfile" / "x").string() + ": "))
      << under_file.error();
  // SQLite may not read the header until the first statement runs, so a file of junk can be
  // refused either at the open or at the WAL step. Both prefixes are accepted for that reason.
  std::ofstream(fleet_ / "junk.db") << std::string(4096, 'x');
  auto junk = open_messages(fleet_ / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("enabling WAL: ") || junk.error().starts_with("opening "))
      << junk.error();
}

// What opening a store of any shape must do: turn on WAL, then run every schema statement.
struct OpenOutcome {
  std::string error;  // empty when the open succeeded
  std::vector<std::string> schema;
  bool operator==(const OpenOutcome&) const = default;
};

// Lists every schema object as one line of text, through a separate read-only connection.
// Automatic indexes have no SQL, which `coalesce` turns into an empty string. Sorting by type
// after name keeps the order fixed when a table and an index share a name, as in the last case
// below.
std::vector<std::string> schema_rows(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY name, type");
  std::vector<std::string> rows;
  while (q.executeStep())
    rows.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
                   q.getColumn(2).getString() + " " + q.getColumn(3).getString());
  return rows;
}

// Carries out the open in the plainest way, as the yardstick for `program_open`. Each step has its
// own prefix, so the error text tells which one failed. The file must already exist, because the
// create flag is not given.
OpenOutcome reference_open(const fs::path& path) {
  OpenOutcome out;
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE, 5000);
    try {
      SQLite::Statement wal(db, "PRAGMA journal_mode=WAL");
      wal.executeStep();
    } catch (const std::exception& e) {
      out.error = std::string("enabling WAL: ") + e.what();
      return out;
    }
    try {
      db.exec(kMessageSchema);
    } catch (const std::exception& e) {
      out.error = std::string("creating the message table: ") + e.what();
    }
  } catch (const std::exception& e) {
    out.error = std::string("opening: ") + e.what();
  }
  // The schema is read even when a schema statement failed, so whatever the open left behind is
  // compared too. By now the connection above has gone out of scope.
  if (!out.error.starts_with("enabling WAL: ")) out.schema = schema_rows(path);
  return out;
}

OpenOutcome program_open(const fs::path& path) {
  OpenOutcome out;
  // `db` lives only as long as this `if`, so the connection is closed before the schema is read.
  if (auto db = open_messages(path); !db) out.error = db.error();
  if (!out.error.starts_with("enabling WAL: ")) out.schema = schema_rows(path);
  return out;
}

TEST_F(MessageDb, OpeningAStoreOfAnyShapeDoesWhatTheSchemaStatementsDo) {
  const std::string full =
      "CREATE TABLE messages (platform_id TEXT PRIMARY KEY, from_id TEXT NOT NULL, display TEXT,"
      " is_group INTEGER NOT NULL DEFAULT 0, from_me INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL,"
      " at INTEGER NOT NULL, seen_at INTEGER NOT NULL);"
      "CREATE INDEX messages_at ON messages(at DESC);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
  struct Case {
    // Also used as a directory name, so it must be unique among the cases and contain no slash.
    const char* name;
    std::string sql;  // run on a new database before it is opened
    bool opens;
  };
  // The cases that open show that an existing name is enough: a view may stand in for `meta`, and
  // `messages_at` may index another column or table. The failing ones have a name taken by the
  // wrong kind of object, or no way to build the index. In "messages without at", for example, the
  // table is accepted as it is and the index then finds no `at` column.
  const Case cases[] = {
      {"empty", "", true},
      {"current", full, true},
      {"no index, no meta", "CREATE TABLE messages (platform_id TEXT PRIMARY KEY, at INTEGER);", true},
      {"no meta", "CREATE TABLE messages (at INTEGER); CREATE INDEX messages_at ON messages(at);", true},
      {"no messages", "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);", true},
      {"meta is a view", "CREATE TABLE messages (at INTEGER); CREATE INDEX messages_at ON messages(at);"
                         "CREATE VIEW meta AS SELECT 1 AS key, 2 AS value;", true},
      {"index on another column", "CREATE TABLE messages (body TEXT); CREATE INDEX messages_at ON messages(body);"
                                  "CREATE TABLE meta (key, value);", true},
      {"partial index", "CREATE TABLE messages (at INTEGER);"
                        "CREATE INDEX messages_at ON messages(at) WHERE at > 5; CREATE TABLE meta (k);", true},
      {"names in capitals", "CREATE TABLE MESSAGES (AT INTEGER); CREATE INDEX MESSAGES_AT ON MESSAGES(AT);"
                            "CREATE TABLE META (K);", true},
      {"index of another table", "CREATE TABLE messages (at INTEGER); CREATE TABLE other (at INTEGER);"
                                 "CREATE INDEX messages_at ON other(at); CREATE TABLE meta (k);", true},
      {"messages is a view", "CREATE VIEW messages AS SELECT 1 AS at;", false},
      {"messages without at", "CREATE TABLE messages (body TEXT);", false},
      {"a table takes the index's name", "CREATE TABLE messages (at INTEGER); CREATE TABLE messages_at (x);", false},
      {"an index takes meta's name", "CREATE TABLE messages (at INTEGER); CREATE INDEX messages_at ON messages(at);"
                                     "CREATE INDEX meta ON messages(at);", false},
      // Only an edited schema gives a table the index's name as well; loaded table first, it
      // opens, and the index statement refuses it.
      {"a table and the index share a name",
       "CREATE TABLE messages (at INTEGER); CREATE TABLE zz (x); CREATE INDEX messages_at ON messages(at);"
       "CREATE TABLE meta (k); PRAGMA writable_schema=ON;"
       "UPDATE sqlite_master SET name = 'messages_at', tbl_name = 'messages_at',"
       " sql = 'CREATE TABLE messages_at (x)' WHERE name = 'zz'; PRAGMA writable_schema=OFF;",
       false},
  };
  for (const auto& c : cases) {
    const fs::path program = fleet_ / "program" / c.name / "messages.db";
    const fs::path reference = fleet_ / "reference" / c.name / "messages.db";
    // Both files get the same starting shape, each through a connection that closes at the end of
    // its pass, so any later difference comes from the open itself.
    for (const auto& p : {program, reference}) {
      fs::create_directories(p.parent_path());
      SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      if (!c.sql.empty()) db.exec(c.sql);
    }
    const OpenOutcome expected = reference_open(reference);
    // Pins the reference to the expected result first; otherwise two opens that failed alike would
    // pass the comparisons below.
    EXPECT_EQ(expected.error.empty(), c.opens) << c.name << ": " << expected.error;
    const OpenOutcome got = program_open(program);
    EXPECT_EQ(got.error, expected.error) << c.name;
    EXPECT_EQ(got.schema, expected.schema) << c.name;
  }
}

TEST_F(MessageDb, StoringKeepsTheFirstCopyAndOnlyText) {
  const fs::path path = fleet_ / "m" / "messages.db";
  auto db = open_messages(path);
  ASSERT_TRUE(db);
  StoredMessage m{"id-1", "447700900123", std::nullopt, false, false, "first", 100};
  EXPECT_EQ(store_message(**db, m), true);
  m.text = "second";
  m.at = 200;
  // A repeated id is reported as not stored, and the first row keeps its text and time even though
  // both differ here.
  EXPECT_EQ(store_message(**db, m), false);
  StoredMessage media{"id-2", "1", "Ann", true, true, std::nullopt, 5};
  // A message without text is not stored, so "id-2" must be absent from the rows read below.
  EXPECT_EQ(store_message(**db, media), false);
  StoredMessage named{"id-3", "100000012345678", "Ann", true, true, "hi", 7};
  EXPECT_EQ(store_message(**db, named), true);

  {
  // The block around this statement ends it before `db->reset()`, since SQLite wants statements
  // finalized before their connection closes.
  SQLite::Statement q(**db,
                      "SELECT platform_id, from_id, display, is_group, from_me, body, at, seen_at FROM "
                      "messages ORDER BY rowid");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "id-1");
  EXPECT_TRUE(q.getColumn(2).isNull());  // never filled from from_id
  EXPECT_EQ(q.getColumn(5).getString(), "first");
  EXPECT_EQ(q.getColumn(6).getInt64(), 100);
  // The stored message carries no such value, so `seen_at` is filled in while storing. The bound
  // separates a clock reading in Unix time from the small `at` values used here.
  EXPECT_GT(q.getColumn(7).getInt64(), 1'600'000'000);
  // The second row is "id-3", because "id-2" was refused.
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(2).getString(), "Ann");
  EXPECT_EQ(q.getColumn(3).getInt(), 1);
  EXPECT_EQ(q.getColumn(4).getInt(), 1);
  EXPECT_FALSE(q.executeStep());
  }

  // Reopening leaves the rows alone.
  db->reset();
  auto again = open_messages(path);
  ASSERT_TRUE(again);
  SQLite::Statement n(**again, "SELECT count(*) FROM messages");
  ASSERT_TRUE(n.executeStep());
  // The two rows are "id-1" and "id-3".
  EXPECT_EQ(n.getColumn(0).getInt(), 2);
}

}  // namespace
}  // namespace dezuzuvu
