// `inbox` and `recent` over a real message database, run through the executable.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli_harness.hpp"
#include "inbox.hpp"
#include "message_db.hpp"

namespace dezuzuvu {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;

// Tests fill this by position (from, body, at, from_me, display, group), so the field order is
// part of how they are written. {"1", "a", 1} leaves a received message with no display name and
// no group.
struct Msg {
  std::string from;
  std::string body;
  std::int64_t at = 0;
  bool from_me = false;
  std::optional<std::string> display = std::nullopt;
  bool group = false;
};

// Each test gets a new fixture object. The helpers write the fleet's files directly and then `run`
// starts the program on them, so a test can set up states that the program itself would not write.
class Inbox : public CliTest {
 protected:
  fs::path db_path() const { return fleet_ / "var/dezuzuvu/personal/messages.db"; }

  // Stores through the program's own `store_message`, in list order, with fresh ids p1, p2 and so
  // on. The ASSERTs return from this helper only, so after a failure the calling test still goes
  // on to its next line.
  void add(const std::vector<Msg>& msgs) {
    auto db = open_messages(db_path());
    ASSERT_TRUE(db) << db.error();
    for (const auto& m : msgs) {
      StoredMessage s{"p" + std::to_string(next_id_++), m.from, m.display, m.group, m.from_me, m.body, m.at};
      ASSERT_EQ(store_message(**db, s), true);
    }
  }
  // Gives nullopt when no cursor row exists, which differs from a stored "0": it shows that no run
  // has claimed anything. The read-only open throws if the database is missing, so call `add`
  // first.
  std::optional<std::string> cursor() const {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key = 'dispatch_cursor'");
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }
  // Writes the text as given, with no parsing, so that tests can plant values that are not
  // numbers. The open has no CREATE flag, so the database must exist already.
  void set_cursor(const std::string& value) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('dispatch_cursor', ?1)");
    q.bind(1, value);
    q.exec();
  }
  void allow(const std::string& json) { write_home_file("config/dezuzuvu-allow.json", json); }
  // Creates the session database if needed, or adds the table to an existing one. Device numbers
  // start at 1 again in each call, and the key is (lid, device_id), so repeating a lid at the same
  // position in a second call would throw.
  void lid_map(const std::vector<std::pair<std::string, std::string>>& rows) {
    const fs::path p = fleet_ / "var/dezuzuvu/personal/session.db";
    fs::create_directories(p.parent_path());
    SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE IF NOT EXISTS lid_pn_mapping (lid TEXT NOT NULL, phone_number TEXT NOT NULL, "
        "created_at BIGINT NOT NULL, learning_source TEXT NOT NULL, updated_at BIGINT NOT NULL, "
        "device_id INTEGER NOT NULL, PRIMARY KEY (lid, device_id))");
    int device = 1;
    for (const auto& [lid, pn] : rows) {
      SQLite::Statement q(db, "INSERT INTO lid_pn_mapping VALUES (?1, ?2, 0, 'test', 0, ?3)");
      q.bind(1, lid);
      q.bind(2, pn);
      q.bind(3, device++);
      q.exec();
    }
  }
  // Kept across `add` calls so that a later batch in the same test continues the platform ids
  // instead of reusing stored ones.
  int next_id_ = 1;
};

TEST_F(Inbox, FreshIdentityHasNothingAndNothingIsCreated) {
  auto r = run({"inbox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(db_path()));
  // The directory is checked as well as the file, because reading an identity that has received
  // nothing must not leave an empty store behind. A missing store is an empty result for `inbox`
  // but an error for `recent`.
  EXPECT_FALSE(fs::exists(db_path().parent_path()));
  r = run({"recent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "marlo-dezuzuvu: nothing received yet (" + db_path().string() +
                       " does not exist) — is `marlo dezuzuvu listen` running?\n");
}

TEST_F(Inbox, CursorHandsOutEachMessageOnceAndPeekDoesNotClaim) {
  allow(R"(["447700900001"])");
  add({{"447700900001", "m1", 1}, {"447700900001", "m2", 2}, {"447700900001", "m3", 3},
       {"447700900001", "m4", 4}, {"447700900001", "m5", 5}});
  auto r = run({"inbox"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "447700900001: m1\n447700900001: m2\n447700900001: m3\n447700900001: m4\n447700900001: m5\n");
  EXPECT_EQ(cursor(), "5");
  EXPECT_EQ(run({"inbox"}).out, "");
  EXPECT_EQ(cursor(), "5");
  add({{"447700900001", "m6", 6}, {"447700900001", "two\nlines", 7}});
  // Text output prints the body's line break as it is, so one message can cover two lines. The
  // JSON form below escapes it and keeps one object per line.
  EXPECT_EQ(run({"inbox", "--peek"}).out, "447700900001: m6\n447700900001: two\nlines\n");
  EXPECT_EQ(cursor(), "5");
  EXPECT_EQ(run({"inbox", "--json", "--peek"}).out,
            "{\"from\":\"447700900001\",\"display\":null,\"body\":\"m6\",\"at\":6,\"group\":false}\n"
            "{\"from\":\"447700900001\",\"display\":null,\"body\":\"two\\nlines\",\"at\":7,\"group\":false}\n");
  // Two peeks came before this run and it still gets both messages, after which the cursor moves
  // from 5 to 7.
  EXPECT_EQ(run({"inbox"}).out, "447700900001: m6\n447700900001: two\nlines\n");
  EXPECT_EQ(cursor(), "7");
}

TEST_F(Inbox, OutputThatCannotBeWrittenLeavesTheCursorWhereItWas) {
  allow(R"(["1"])");
  add({{"1", "a", 1}, {"1", "b", 2}});
  // Every write to /dev/full fails as if the disk were full. The cursor may move only after the
  // output is written; if it were stored first, a and b would be marked as handed out though
  // nobody had seen them.
  const auto r = run_to({"inbox"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("marlo-dezuzuvu: printing: ")) << r.err;
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_EQ(run({"inbox"}).out, "1: a\n1: b\n");
  EXPECT_EQ(cursor(), "2");
}

TEST_F(Inbox, CursorTextsThatAreNotANumberReadAsZero) {
  allow(R"(["1"])");
  add({{"1", "a", 1}, {"1", "b", 2}, {"1", "c", 3}});
  struct Case {
    std::string stored;
    std::string printed;
  };
  // Text that does not parse, or is too large for 64 bits, starts again from the first message.
  // "-5" has the same result because it lies below the first message, "+1" skips a, and "2" leaves
  // only c.
  const Case cases[] = {
      {"abc", "1: a\n1: b\n1: c\n"},
      {"-", "1: a\n1: b\n1: c\n"},
      {"", "1: a\n1: b\n1: c\n"},
      {"99999999999999999999", "1: a\n1: b\n1: c\n"},
      {"-5", "1: a\n1: b\n1: c\n"},
      {"+1", "1: b\n1: c\n"},
      {"2", "1: c\n"},
  };
  for (const auto& c : cases) {
    // Overwrites the 3 that the previous case's run stored; without this, later cases would print
    // nothing.
    set_cursor(c.stored);
    EXPECT_EQ(run({"inbox"}).out, c.printed) << c.stored;
    EXPECT_EQ(cursor(), "3") << c.stored;
  }
  // The lowest 64-bit value is still accepted, while one past the highest becomes 0 and is not
  // clamped. Clamping would put the cursor beyond every message and hide them all.
  EXPECT_EQ(parse_cursor("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_cursor("9223372036854775808"), 0);
}

TEST_F(Inbox, SkippedSendersAndOwnMessagesAreHandledAsTheyMust) {
  allow(R"(["447700900001"])");
  add({{"447700900001", "yes-1", 1}, {"447700900999", "stranger", 2}, {"447700900001", "yes-2", 3},
       {"447700900001", "mine", 4, true}});
  EXPECT_EQ(run({"inbox"}).out, "447700900001: yes-1\n447700900001: yes-2\n");
  EXPECT_EQ(cursor(), "3");  // past the stranger, not past the own message
  EXPECT_EQ(run({"inbox"}).out, "");

  allow("[]");
  // With nobody allowed the message is not printed, yet the cursor goes from 3 to 5, past the own
  // message too. Allowing the sender afterwards would not bring this message back.
  add({{"447700900001", "nobody allowed", 5}});
  EXPECT_EQ(run({"inbox"}).out, "");
  EXPECT_EQ(cursor(), "5");
}

TEST_F(Inbox, LidSendersAreShownAndCheckedAsTheirPhoneNumbers) {
  allow(R"(["559980000001"])");
  lid_map({{"100000012345678", "559980000001"}, {"200", "559980000002"}});
  // The allow list holds only the phone number, so the first two pass only because their stored id
  // is translated before the check. 999 has no mapping and is not on the list: `inbox` drops it,
  // while `recent` below shows it under its stored id.
  add({{"100000012345678", "hello", 9, false, "Ann", true}, {"100000012345678", "again", 10}, {"999", "x", 11}});
  EXPECT_EQ(run({"inbox", "--peek"}).out, "Ann: hello\n559980000001: again\n");
  EXPECT_EQ(run({"inbox", "--json"}).out,
            "{\"from\":\"559980000001\",\"display\":\"Ann\",\"body\":\"hello\",\"at\":9,\"group\":true}\n"
            "{\"from\":\"559980000001\",\"display\":null,\"body\":\"again\",\"at\":10,\"group\":false}\n");
  auto recent = run({"recent", "--json"});
  EXPECT_EQ(recent.out,
            "{\"from\":\"559980000001\",\"display\":\"Ann\",\"body\":\"hello\",\"at\":9,\"from_me\":false,\"group\":true}\n"
            "{\"from\":\"559980000001\",\"display\":null,\"body\":\"again\",\"at\":10,\"from_me\":false,\"group\":false}\n"
            "{\"from\":\"999\",\"display\":null,\"body\":\"x\",\"at\":11,\"from_me\":false,\"group\":false}\n");
}

TEST_F(Inbox, SessionDatabaseWithoutTheMappingTableLeavesSendersAsStored) {
  const fs::path p = fleet_ / "var/dezuzuvu/personal/session.db";
  fs::create_directories(p.parent_path());
  { SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); db.exec("CREATE TABLE other (x)"); }
  EXPECT_TRUE(lid_numbers("personal").empty());
  // Adds the mapping table to the session file that so far held only `other`.
  lid_map({{"1", "2"}});
  EXPECT_EQ(lid_numbers("personal"), (std::map<std::string, std::string>{}));  // in-process env not set
  // The same lookup returned nothing just above; from here on, calls made inside the test process
  // find the fleet's session database, as the child runs already do.
  apply_env_in_process();
  EXPECT_EQ(lid_numbers("personal"), (std::map<std::string, std::string>{{"1", "2"}}));
  EXPECT_TRUE(lid_numbers("nobody").empty());
  // Looking up an identity without files must not create its directory.
  EXPECT_FALSE(fs::exists(fleet_ / "var/dezuzuvu/nobody"));
}

// Two processes race for the same new messages. How they share them is left open, and one may take
// everything; what counts is that together they print each message once.
TEST_F(Inbox, TwoRunsAtTheSameTimeNeverHandOutTheSameMessage) {
  allow(R"(["1"])");
  std::vector<Msg> many;
  for (int i = 0; i < 300; ++i) many.push_back({"1", "m" + std::to_string(i), i});
  add(many);
  for (int round = 0; round < 3; ++round) {
    testing::RunResult a, b;
    std::thread ta([&] { a = run({"inbox"}); });
    std::thread tb([&] { b = run({"inbox"}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    // A multiset keeps repeated lines. A lost message makes the count too small and one handed out
    // twice makes it too large; comparing with the set's size also catches one loss hidden by one
    // repeat, such as 300 lines with 299 different ones.
    std::multiset<std::string> lines;
    for (const auto* out : {&a.out, &b.out}) {
      std::istringstream in(*out);
      for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    // Round 0 reads the initial 300; each later round reads the 5 added at the end of the round
    // before.
    const std::size_t expected = round == 0 ? 300 : 5;
    EXPECT_EQ(lines.size(), expected);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    std::vector<Msg> more;
    // All these share the time 1000, so rounds 1 and 2 pass only if the cursor follows the order
    // of storing and not the timestamp.
    for (int i = 0; i < 5; ++i) more.push_back({"1", "r" + std::to_string(round) + "-" + std::to_string(i), 1000});
    add(more);
  }
}

TEST_F(Inbox, ACorruptDatabaseFailsWithOneLineAndIsLeftAsItWas) {
  const std::string junk(8192, 'z');
  write_home_file("var/dezuzuvu/personal/messages.db", junk);
  for (const auto& args : std::vector<std::vector<std::string>>{{"inbox"}, {"inbox", "--peek"}, {"recent"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // SQLite reads a file's header only when it first needs it, so the bad content may show up at
    // the open or at the first statement after it. Either message is accepted.
    EXPECT_TRUE(r.err.starts_with("marlo-dezuzuvu: enabling WAL: ") || r.err.starts_with("marlo-dezuzuvu: opening "))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(read_home_file("var/dezuzuvu/personal/messages.db"), junk);
}

TEST_F(Inbox, StoresOfAnotherShapeFailOrReadAsTheyAre) {
  allow(R"(["1"])");
  const std::string messages_without_is_group =
      "CREATE TABLE messages (platform_id TEXT PRIMARY KEY, from_id TEXT NOT NULL, display TEXT,"
      " from_me INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL, at INTEGER NOT NULL, seen_at INTEGER NOT NULL);"
      "CREATE INDEX messages_at ON messages(at DESC);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO messages VALUES ('p1', '1', NULL, 0, 'a', 1, 1);";
  // Columns without a type keep each value as inserted: numbers, text, a blob or NULL. The reader
  // must convert them, so body 42 prints as "42", a NULL body as empty text, and the time '7' as
  // 7.
  const std::string loose_types =
      "CREATE TABLE messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at);"
      "CREATE INDEX messages_at ON messages(at DESC);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO messages VALUES ('p1', 1, x'416e6e', '1', 0, 42, '7', 0),"
      " ('p2', '1', NULL, 0, 0, NULL, 8, 0), ('p3', '1', 5, 0, 0, 'c', 9, 0);";
  const std::string meta_without_value =
      "CREATE TABLE messages (platform_id TEXT PRIMARY KEY, from_id TEXT NOT NULL, display TEXT,"
      " is_group INTEGER NOT NULL DEFAULT 0, from_me INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL,"
      " at INTEGER NOT NULL, seen_at INTEGER NOT NULL);"
      "CREATE INDEX messages_at ON messages(at DESC);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, v TEXT);"
      "INSERT INTO messages VALUES ('p1', '1', NULL, 0, 0, 'a', 1, 1), ('p2', '1', NULL, 0, 0, 'b', 2, 2);";
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The two loose-type cases differ in order. `inbox` starts with the row stored first, Ann's.
  // `recent` sorts by time, and SQLite ranks text above integers, so Ann's '7' counts as newer
  // than 8 and 9 and comes last.
  const Case cases[] = {
      {"no is_group", messages_without_is_group, {"inbox"}, 1, "",
       "marlo-dezuzuvu: reading: no such column: is_group\n"},
      {"no is_group", messages_without_is_group, {"recent"}, 1, "",
       "marlo-dezuzuvu: reading: no such column: is_group\n"},
      {"loose types", loose_types, {"inbox", "--json"}, 0,
       "{\"from\":\"1\",\"display\":\"Ann\",\"body\":\"42\",\"at\":7,\"group\":true}\n"
       "{\"from\":\"1\",\"display\":null,\"body\":\"\",\"at\":8,\"group\":false}\n"
       "{\"from\":\"1\",\"display\":\"5\",\"body\":\"c\",\"at\":9,\"group\":false}\n",
       ""},
      {"loose types", loose_types, {"recent"}, 0, "← 1: \n← 5: c\n← Ann: 42\n", ""},
      // The cursor cannot be read, so everything is new; it cannot be stored either.
      {"meta without value", meta_without_value, {"inbox"}, 1, "1: a\n1: b\n",
       "marlo-dezuzuvu: advancing the cursor: table meta has no column named value\n"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the whole directory, not just the database, so that no write-ahead files from the
    // previous case are applied to the new one. The allow list is under config and stays.
    fs::remove_all(db_path().parent_path(), ec);
    write_home_db("var/dezuzuvu/personal/messages.db", c.sql);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.name << " " << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.name << " " << c.args[0];
  }
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class Recent : public Inbox {};

TEST_F(Recent, CountsAndOrder) {
  add({{"1", "a", 10}, {"1", "b", 20}, {"1", "c", 20}, {"1", "d", 30}, {"1", "e", 40}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The count picks the newest messages, which are then printed oldest first. b and c share time
  // 20, and "3" keeps c, the one stored later. The largest unsigned 64-bit number is a valid count
  // and prints all five.
  const Case cases[] = {
      {{"recent", "3"}, "← 1: c\n← 1: d\n← 1: e\n"},
      {{"recent", "0"}, ""},
      {{"recent", "+2"}, "← 1: d\n← 1: e\n"},
      {{"recent"}, "← 1: a\n← 1: b\n← 1: c\n← 1: d\n← 1: e\n"},
      {{"recent", "18446744073709551615"}, "← 1: a\n← 1: b\n← 1: c\n← 1: d\n← 1: e\n"},
      {{"recent", "1", "ignored"}, "← 1: e\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
  // The long number is one above the largest accepted count, so it is refused instead of wrapping
  // round to 0.
  for (const std::string bad : {"-1", "x", "", "+", "18446744073709551616", "1.5"}) {
    const auto r = run({"recent", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "marlo-dezuzuvu: how many? e.g. `recent 20`\n") << bad;
  }
  // `recent` only looks: after all these runs, no cursor has been stored.
  EXPECT_EQ(cursor(), std::nullopt);
}

TEST_F(Recent, BothDirectionsAndTheAllowListFilter) {
  allow(R"(["447700900001"])");
  add({{"447700900001", "hi", 1, false, "Bo"}, {"me", "hello back", 2, true}, {"447700900777", "spam", 3}});
  EXPECT_EQ(run({"recent"}).out, "← Bo: hi\n← 447700900777: spam\n");
  EXPECT_EQ(run({"recent", "--all"}).out, "← Bo: hi\n→ me: hello back\n← 447700900777: spam\n");
  EXPECT_EQ(run({"recent", "--allowed"}).out, "← Bo: hi\n");
  // The limit applies before the filter.
  EXPECT_EQ(run({"recent", "1", "--allowed"}).out, "");
  // Own messages count towards the limit here: the newest two are the spam and the reply, so "hi"
  // is left out.
  EXPECT_EQ(run({"recent", "2", "--all", "--json"}).out,
            "{\"from\":\"me\",\"display\":null,\"body\":\"hello back\",\"at\":2,\"from_me\":true,\"group\":false}\n"
            "{\"from\":\"447700900777\",\"display\":null,\"body\":\"spam\",\"at\":3,\"from_me\":false,\"group\":false}\n");
}

// No message store exists in this test, yet the errors name the identity and not a missing
// database, so the identity is checked first. An unknown one fails even for `inbox`, which is
// quiet for a known identity with no messages.
TEST_F(Recent, IdentityErrorsComeFromTheRegistry) {
  EXPECT_EQ(run({"recent", "--as", "twilio"}).err,
            "marlo-dezuzuvu: identity 'twilio' is on the twilio route — pair/listen/recent need a web identity\n");
  EXPECT_EQ(run({"inbox", "--as", "ghost"}).err, "marlo-dezuzuvu: unknown identity 'ghost' — have: personal, twilio\n");
}

}  // namespace
}  // namespace dezuzuvu
