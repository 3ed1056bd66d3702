// The program's outer shell: help, description, unknown verbs, exit statuses, logging.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli_harness.hpp"
#include "dispatch.hpp"
#include "log.hpp"

namespace dezuzuvu {
namespace {

using testing::CliTest;

// Drives the real executable as a child process and checks its exit status, standard output and
// standard error, mostly against exact text, so a change of wording in the program has to be made
// here too. A test shapes the run first, through files in the temporary fleet home, through env_,
// or by pointing exe_ at another binary, and then calls run. The log formatting and level parsing
// are tested without a child process, by calling the functions directly.
class Shell : public CliTest {};

TEST_F(Shell, HelpVerbsAndNoArgumentsPrintTheSameHelpText) {
  const std::string expected = std::string(kHelpText) + "\n";
  // The expected text is built from the program's own constant, so the comparison below would
  // accept any wording; these two checks on its beginning and end pin the text itself.
  EXPECT_TRUE(expected.starts_with("marlo dezuzuvu — the fleet's DezuzUvu door\n\n  status "));
  EXPECT_TRUE(expected.ends_with("Use `template` for anything the\nfleet initiates.\n"));
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Shell, AnswersOfTheDispatcher) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Verbs are matched by case, so "Status" is unknown although "status" is a verb. An unknown verb
  // is reported before its flags matter, which is why "frobnicate --help" prints no help. The
  // actions listed in the message are not the full set: other tests here also run id, allow,
  // listen and pair.
  const Case cases[] = {
      {{"--describe"}, 0,
       "dezuzuvu — send DezuzUvu messages from the fleet (Twilio or the Cloud API)\n", ""},
      {{"Status"}, 1, "",
       "marlo-dezuzuvu: unknown action 'Status'. Expected: status, send, template, check, "
       "webhook-verify.\n"},
      {{"frobnicate", "--help"}, 1, "",
       "marlo-dezuzuvu: unknown action 'frobnicate'. Expected: status, send, template, check, "
       "webhook-verify.\n"},
      // --help after a verb is an ordinary flag: send has no positionals.
      {{"send", "--help"}, 1, "", "marlo-dezuzuvu: usage: dezuzuvu send <to> \"<text>\"\n"},
      {{"send", "+44 7700 900000"}, 1, "", "marlo-dezuzuvu: usage: dezuzuvu send <to> \"<text>\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Shell, OutputThatCannotBeWrittenFailsWithOneLine) {
  // Writes to /dev/full fail with ENOSPC. Output this short can sit in a buffer until it is
  // flushed, so the program has to notice a failure there as well and turn it into status 1.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"--describe"}, {"id"}, {"id", "list"}, {"allow"}, {"status"}};
  for (const auto& args : cases) {
    const auto r = run_to(args, "/dev/full");
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "marlo-dezuzuvu: printing: No space left on device\n")
        << ::testing::PrintToString(args);
  }
  // The id and allow calls above only print, so they must not leave a config directory behind as a
  // side effect.
  EXPECT_FALSE(std::filesystem::exists(fleet_ / "config"));
}

TEST_F(Shell, NetworkVerbsNeedTheFullProgramBesideTheOneRun) {
  // A copy of the program alone in a directory answers its local verbs, and names the
  // missing full program for a network verb.
  const std::filesystem::path dir = root_ / "bin";
  std::filesystem::create_directories(dir);
  // copy_file carries the permission bits over, so the copy can be executed. Nothing else goes
  // into the directory, which is what makes the network program impossible to find.
  std::filesystem::copy_file(exe_, dir / "marlo-dezuzuvu");
  exe_ = (dir / "marlo-dezuzuvu").string();
  const auto local = run({"--describe"});
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.out, std::string(kDescription) + "\n");
  // The verbs are given without their arguments, yet the expected error is the failed start and
  // not a usage text. The path in it lies in the copy's own directory, so the full program is
  // looked for beside the running one.
  for (const char* verb : {"send", "template", "check", "webhook-verify", "listen", "pair"}) {
    const auto r = run({verb});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "marlo-dezuzuvu: cannot start " + (dir / kNetworkProgram).string() +
                         ": No such file or directory\n")
        << verb;
  }
}

TEST_F(Shell, WebVerbsWithoutASessionFailWithOneLine) {
  // No session was linked, so neither verb connects anywhere.
  const std::vector<std::vector<std::string>> verbs = {{"listen"}, {"send", "--provider", "web", "+15550001", "hi"}};
  for (const auto& args : verbs) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    // The error is one line (send's disclosure note may come before it).
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("marlo-dezuzuvu: no session at ")) << r.err;
    // The text cut out above can hold a newline only as its last character, so a count of 1 shows
    // that the error line is properly ended.
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << r.err;
  }
}

// Session databases that hold no linked device, as the program meets them: each verb
// gives its one-line no-session text (status: "not paired"), connects nowhere and leaves
// the file as it was. A record of the first layout that holds the account still counts.
TEST_F(Shell, SessionsWithoutALinkedDeviceCountAsNoSession) {
  struct Case {
    const char* what;
    const char* sql;
    const char* state;
  };
  const Case cases[] = {
      {"no device table", "CREATE TABLE meta (k TEXT);", "not paired"},
      {"no device record", "CREATE TABLE device (id INTEGER PRIMARY KEY, lid TEXT NOT NULL, pn TEXT NOT NULL);",
       "not paired"},
      {"a record without the account's JID",
       "CREATE TABLE device (id INTEGER PRIMARY KEY, lid TEXT NOT NULL, pn TEXT NOT NULL);"
       "INSERT INTO device VALUES (1, '', '');",
       "not paired"},
      {"a record of the first layout without the account's JID",
       "CREATE TABLE device (lid TEXT PRIMARY KEY NOT NULL, pn TEXT NOT NULL); INSERT INTO device VALUES ('', '');",
       "not paired"},
      {"a record of the first layout with the account's JID",
       "CREATE TABLE device (lid TEXT PRIMARY KEY NOT NULL, pn TEXT NOT NULL);"
       "INSERT INTO device VALUES ('100200300@lid', '15550001111:7@s.dezuzuvu.net');",
       "ready"},
  };
  const std::string relative = "var/dezuzuvu/personal/session.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The database of the case before has to go first, since CREATE TABLE device would fail on a
    // file that already has that table. In the first round there is nothing to remove, which is no
    // error.
    std::filesystem::remove_all(fleet_ / "var");
    write_home_db(relative, c.sql);
    // Read before the first run, so the comparison at the end of the round covers status as well
    // as listen and send.
    const std::string stored = read_home_file(relative);
    const std::string status = run({"status"}).out;
    // The spacing ties the state to the personal row and its web column, and the newline makes the
    // state the last thing on that row.
    EXPECT_NE(status.find(std::string(" personal     web     ") + c.state + "\n"), std::string::npos) << status;
    // A ready session ends its round here, because listen and send would go on to use it instead
    // of stopping with the no-session text.
    if (std::string_view(c.state) == "ready") continue;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"listen"}, {"send", "--provider", "web", "+15550001", "hi"}}) {
      const auto r = run(args);
      EXPECT_EQ(r.status, 1) << args[0];
      // Searching from size() - 2 skips the final newline: in "a\nb\n" it starts at index 2, finds
      // the newline at 1 and leaves "b\n". With a single line rfind gives npos, and npos + 1 wraps
      // to 0, so the whole text is kept.
      const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_TRUE(last.starts_with("marlo-dezuzuvu: no session at ")) << r.err;
      // Neither command names an identity, so the hint also shows that personal is the one used by
      // default.
      EXPECT_NE(last.find("run `marlo dezuzuvu pair --as personal` first"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(read_home_file(relative), stored);
    // The verbs must give up before they open the message store, or an empty messages.db would
    // appear beside the session.
    EXPECT_FALSE(std::filesystem::exists(fleet_ / "var/dezuzuvu/personal/messages.db"));
  }
}

TEST(LogLine, LevelAndTargetInBracketsThenTheMessage) {
  EXPECT_EQ(log::format_line(log::Level::warn, "some::module", "text"), "[WARN some::module] text\n");
  EXPECT_EQ(log::format_line(log::Level::error, "a", "b"), "[ERROR a] b\n");
  // An empty message still leaves the space after the bracket.
  EXPECT_EQ(log::format_line(log::Level::trace, "a", ""), "[TRACE a] \n");
}

TEST(LogLevel, NamesAreCaseInsensitive) {
  EXPECT_EQ(log::parse_level("DEBUG"), log::Level::debug);
  EXPECT_EQ(log::parse_level("Off"), log::Level::off);
  // Text that names no level gives nullopt, which stays distinct from off, a level of its own.
  EXPECT_EQ(log::parse_level("warning"), std::nullopt);
  EXPECT_EQ(log::parse_level(""), std::nullopt);
}

// A registry file that does not parse logs one warning; which variables let it through.
TEST_F(Shell, LogLevelComesFromOwnVariableThenTheConventionalOne) {
  write_home_file("config/dezuzuvu-identities.json", "{");
  const std::string path = (fleet_ / "config/dezuzuvu-identities.json").string();
  struct Case {
    std::map<std::string, std::string> env;
    bool warning_shown;
  };
  // The warning serves as the probe: off and error hide it, debug lets it through. With "verbose"
  // the program's own variable is set but names no level; the warning still appears although
  // LOG_LEVEL is off, so that second variable was not consulted.
  const Case cases[] = {
      {{}, true},
      {{{"MARLO_DEZUZUVU_LOG", "off"}}, false},
      {{{"MARLO_DEZUZUVU_LOG", "ERROR"}}, false},
      {{{"MARLO_DEZUZUVU_LOG", "verbose"}, {"LOG_LEVEL", "off"}}, true},  // no fall-back
      {{{"LOG_LEVEL", "error"}}, false},
      {{{"LOG_LEVEL", "nonsense"}}, true},
      {{{"MARLO_DEZUZUVU_LOG", "debug"}, {"LOG_LEVEL", "off"}}, true},
  };
  const auto base = env_;
  for (const auto& c : cases) {
    // Starting again from base keeps the cases apart. Otherwise the "verbose" of the fourth case
    // would still be set in the fifth and mask its LOG_LEVEL=error.
    env_ = base;
    for (const auto& [k, v] : c.env) env_[k] = v;
    const auto r = run({"id"});
    // A registry that cannot be parsed costs a warning, not the command: id still succeeds.
    EXPECT_EQ(r.status, 0);
    const std::string line = "[WARN dezuzuvu::registry] " + path;
    if (c.warning_shown) {
      EXPECT_TRUE(r.err.starts_with(line)) << r.err;
      EXPECT_TRUE(r.err.ends_with(" — using the built-in identities\n")) << r.err;
      // This holds for the debug case too, so id must log nothing else there; a new debug line on
      // this path would break the count.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.env);
    }
  }
}

TEST_F(Shell, DebugLinesNameTheSecretsAskedForButNeverAValue) {
  install_secrets({{"dezuzuvu-token", {"very-secret-value", 0}}});
  env_["MARLO_DEZUZUVU_LOG"] = "DEBUG";
  auto r = run({"status"});
  EXPECT_NE(r.err.find("[DEBUG dezuzuvu::credentials] asking the secrets command for dezuzuvu-token\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("very-secret-value"), std::string::npos);
  EXPECT_EQ(r.out.find("very-secret-value"), std::string::npos);
  // The line about asking is logged below info, so at this level status must leave standard error
  // empty even though it makes the same lookup.
  env_["MARLO_DEZUZUVU_LOG"] = "info";
  r = run({"status"});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace dezuzuvu
