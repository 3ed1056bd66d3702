#pragma once
// Test fixture: a temporary fleet home and home directory, a scripted secrets command,
// and a runner that starts the real executable with a clean environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dezuzuvu::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program (`exe_`, marlo-dezuzuvu) with `args`; the child sees only PATH, HOME, MARLO_HOME (when
  // set in `env`) and the variables of `env`.
  RunResult run(const std::vector<std::string>& args) const;
  // The same with standard output sent to `stdout_path` (for example /dev/full).
  RunResult run_to(const std::vector<std::string>& args, const std::string& stdout_path) const;

  // Writes a file under the fleet home (parents created).
  void write_home_file(const std::string& relative, const std::string& contents) const;
  // Creates an SQLite database under the fleet home (parents created) and runs `sql` in it:
  // a session database as a test needs it.
  void write_home_db(const std::string& relative, const std::string& sql) const;
  std::string read_home_file(const std::string& relative) const;

  // Installs $HOME/.local/bin/secrets answering each name with (stdout, exit status);
  // every other name exits 1. Each call is appended to $HOME/secrets.log.
  void install_secrets(const std::map<std::string, std::pair<std::string, int>>& answers) const;
  // The names the secrets command was asked for, in order.
  std::vector<std::string> secrets_calls() const;

  // Sets this process's environment for in-process tests the same way as `env`, after
  // clearing every credential variable the program reads.
  void apply_env_in_process() const;

  std::filesystem::path root_;   // removed at tear-down
  std::filesystem::path home_;   // HOME
  std::filesystem::path fleet_;  // MARLO_HOME
  std::map<std::string, std::string> env_;
  // The program `run` starts.
  std::string exe_ = DEZUZUVU_EXE;
};

// The device record of a linked session, in the current layout: the account's JID in pn.
inline constexpr const char* kLinkedSessionSql =
    "CREATE TABLE device (id INTEGER PRIMARY KEY, lid TEXT NOT NULL, pn TEXT NOT NULL);"
    "INSERT INTO device VALUES (1, '100200300@lid', '15550001111:7@s.dezuzuvu.net');";

// Every environment variable the command line reads for credentials.
const std::vector<std::string>& credential_variables();

}  // namespace dezuzuvu::testing
