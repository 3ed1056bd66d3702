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

class MessageDb : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    apply_env_in_process();
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  unsigned mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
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
  EXPECT_EQ(*messages_path("personal"), base / "messages.db");
  EXPECT_EQ(*session_path("work"), base / "work" / "session.db");  // only "personal" falls back
  touch(base / "personal" / "session.db");
  EXPECT_EQ(*session_path("personal"), base / "personal" / "session.db");

  ::setenv("MARLO_DEZUZUVU_SESSION", "/tmp/x/s.db", 1);
  EXPECT_EQ(*session_path("any"), fs::path("/tmp/x/s.db"));
  EXPECT_EQ(*messages_path("other"), fs::path("/tmp/x/messages.db"));
  ::setenv("MARLO_DEZUZUVU_SESSION", "", 1);
  EXPECT_EQ(*session_path("work"), base / "work" / "session.db");

  for (const char* bad : {"..", ".", "a/b", ""}) EXPECT_FALSE(session_path(bad).has_value()) << bad;
}

TEST_F(MessageDb, OpeningCreatesPrivateDirectoriesFileAndSchema) {
  const fs::path path = fleet_ / "var" / "dezuzuvu" / "new" / "messages.db";
  auto db = open_messages(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  EXPECT_EQ(mode(fleet_ / "var"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  SQLite::Statement jm(**db, "PRAGMA journal_mode");
  ASSERT_TRUE(jm.executeStep());
  EXPECT_EQ(jm.getColumn(0).getString(), "wal");
  SQLite::Statement schema(**db, "SELECT name FROM sqlite_master ORDER BY name");
  std::vector<std::string> names;
  while (schema.executeStep()) names.push_back(schema.getColumn(0).getString());
  EXPECT_EQ(names, (std::vector<std::string>{"messages", "messages_at", "meta", "sqlite_autoindex_messages_1",
                                             "sqlite_autoindex_meta_1"}));
  EXPECT_TRUE(fs::exists(path.string() + "-wal") ? mode(path.string() + "-wal") == 0600u : true);
}

TEST_F(MessageDb, OpeningReportsWhatFailed) {
  touch(fleet_ / "plainfile");
  auto under_file = open_messages(fleet_ / "plainfile" / "x" / "messages.db");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("creating " + (fleet_ / "plainfile" / "x").string() + ": "))
      << under_file.error();
  std::ofstream(fleet_ / "junk.db") << std::string(4096, 'x');
  auto junk = open_messages(fleet_ / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("enabling WAL: ") || junk.error().starts_with("opening "))
      << junk.error();
}

TEST_F(MessageDb, StoringKeepsTheFirstCopyAndOnlyText) {
  const fs::path path = fleet_ / "m" / "messages.db";
  auto db = open_messages(path);
  ASSERT_TRUE(db);
  StoredMessage m{"id-1", "447700900123", std::nullopt, false, false, "first", 100};
  EXPECT_EQ(store_message(**db, m), true);
  m.text = "second";
  m.at = 200;
  EXPECT_EQ(store_message(**db, m), false);
  StoredMessage media{"id-2", "1", "Ann", true, true, std::nullopt, 5};
  EXPECT_EQ(store_message(**db, media), false);
  StoredMessage named{"id-3", "100000012345678", "Ann", true, true, "hi", 7};
  EXPECT_EQ(store_message(**db, named), true);

  {
  SQLite::Statement q(**db,
                      "SELECT platform_id, from_id, display, is_group, from_me, body, at, seen_at FROM "
                      "messages ORDER BY rowid");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "id-1");
  EXPECT_TRUE(q.getColumn(2).isNull());  // never filled from from_id
  EXPECT_EQ(q.getColumn(5).getString(), "first");
  EXPECT_EQ(q.getColumn(6).getInt64(), 100);
  EXPECT_GT(q.getColumn(7).getInt64(), 1'600'000'000);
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
  EXPECT_EQ(n.getColumn(0).getInt(), 2);
}

}  // namespace
}  // namespace dezuzuvu
