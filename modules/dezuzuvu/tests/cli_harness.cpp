#include "cli_harness.hpp"

#include <SQLiteCpp/Database.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dezuzuvu::testing {
namespace fs = std::filesystem;

const std::vector<std::string>& credential_variables() {
  static const std::vector<std::string> vars = {
      "DEZUZUVU_TOKEN", "DEZUZUVU_ACCESS_TOKEN", "DEZUZUVU_PHONE_NUMBER_ID", "DEZUZUVU_PHONE_ID",
      "TWILIO_ACCOUNT_SID", "TWILLO_ACCOUNT_SID", "TWILIO_API_KEY_SID", "TWILLO_API_KEY_SID",
      "TWILIO_API_KEY", "TWILIO_API_KEY_SECRET", "TWILLO_API_KEY_SECRET", "TWILIO_API_SECRET",
      "TWILIO_DEZUZUVU_FROM", "TWILLO_DEZUZUVU_FROM", "DEZUZUVU_FROM", "TWILIO_AUTH_TOKEN",
      "TWILLO_AUTH_TOKEN", "MARLO_DEZUZUVU_SESSION", "MARLO_DEZUZUVU_LOG", "LOG_LEVEL"};
  return vars;
}

void CliTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "dezuzuvu-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  home_ = root_ / "home";
  fleet_ = root_ / "fleet";
  fs::create_directories(home_);
  fs::create_directories(fleet_);
  env_ = {{"HOME", home_.string()}, {"MARLO_HOME", fleet_.string()}};
}

void CliTest::TearDown() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

namespace {

void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

RunResult CliTest::run(const std::vector<std::string>& args) const { return run_to(args, ""); }

RunResult CliTest::run_to(const std::vector<std::string>& args, const std::string& stdout_path) const {
  std::vector<std::string> env_strings;
  if (const char* path = std::getenv("PATH")) env_strings.push_back(std::string("PATH=") + path);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = exe_;
  std::vector<std::string> argv_strings = {exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path.empty())
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot start " << exe;
    return result;
  }
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void CliTest::write_home_file(const std::string& relative, const std::string& contents) const {
  const fs::path p = fleet_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
}

void CliTest::write_home_db(const std::string& relative, const std::string& sql) const {
  const fs::path p = fleet_ / relative;
  fs::create_directories(p.parent_path());
  SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

std::string CliTest::read_home_file(const std::string& relative) const {
  std::ifstream in(fleet_ / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void CliTest::install_secrets(
    const std::map<std::string, std::pair<std::string, int>>& answers) const {
  const fs::path bin = home_ / ".local" / "bin";
  fs::create_directories(bin);
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"$HOME/secrets.log\"\n";
  script += "[ \"$1\" = get ] || exit 2\ncase \"$2\" in\n";
  for (const auto& [name, answer] : answers) {
    script += "  '" + name + "') printf '%s' '" + answer.first + "'; echo noise >&2; exit " +
              std::to_string(answer.second) + ";;\n";
  }
  script += "esac\nexit 1\n";
  const fs::path file = bin / "secrets";
  std::ofstream(file) << script;
  fs::permissions(file, fs::perms::owner_all);
}

std::vector<std::string> CliTest::secrets_calls() const {
  std::ifstream in(home_ / "secrets.log");
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void CliTest::apply_env_in_process() const {
  for (const auto& v : credential_variables()) ::unsetenv(v.c_str());
  ::unsetenv("MARLO_HOME");
  for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace dezuzuvu::testing
