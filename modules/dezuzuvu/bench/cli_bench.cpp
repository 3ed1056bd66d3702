// Process wall time of the command line's quick verbs, beside /bin/true as the cost of
// starting any process: `id list`, and `inbox --peek` over 100,000 stored messages of
// which 100 are new, the latter also beside a program doing its SQLite work alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "message_db.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  std::vector<std::string> env;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "dezuzuvu-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    const fs::path fleet = root / "fleet";
    fs::create_directories(fleet / "config");
    env = {"HOME=" + root.string(), "MARLO_HOME=" + fleet.string(), "PATH=/usr/bin:/bin"};
    ::setenv("MARLO_HOME", fleet.c_str(), 1);
    ::unsetenv("MARLO_DEZUZUVU_SESSION");
    {
      FILE* f = std::fopen((fleet / "config/dezuzuvu-allow.json").c_str(), "w");
      std::fputs("[\n  \"447700900001\"\n]\n", f);
      std::fclose(f);
    }
    auto db = dezuzuvu::open_messages(fleet / "var/dezuzuvu/personal/messages.db");
    if (!db) std::abort();
    SQLite::Transaction tx(**db);
    SQLite::Statement insert(**db,
                             "INSERT INTO messages (platform_id, from_id, display, is_group, from_me, "
                             "body, at, seen_at) VALUES (?1, ?2, NULL, 0, ?3, ?4, ?5, ?5)");
    for (int i = 1; i <= 100'000; ++i) {
      insert.bind(1, "id-" + std::to_string(i));
      insert.bind(2, i % 3 == 0 ? "447700900999" : "447700900001");
      insert.bind(3, i % 10 == 0 ? 1 : 0);
      insert.bind(4, "message body number " + std::to_string(i));
      insert.bind(5, static_cast<int64_t>(1'700'000'000 + i));
      insert.exec();
      insert.reset();
    }
    (*db)->exec("INSERT INTO meta (key, value) VALUES ('dispatch_cursor', '99900')");
    tx.commit();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void spawn_and_wait(const std::vector<std::string>& argv_strings) {
  std::vector<std::string> env = fixture().env;
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_strings;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_bin_true(benchmark::State& state) {
  fixture();
  for (auto _ : state) spawn_and_wait({"/bin/true"});
}
BENCHMARK(BM_bin_true)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_id_list(benchmark::State& state) {
  fixture();
  for (auto _ : state) spawn_and_wait({DEZUZUVU_EXE, "id", "list"});
}
BENCHMARK(BM_id_list)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_inbox_peek(benchmark::State& state) {
  fixture();
  for (auto _ : state) spawn_and_wait({DEZUZUVU_EXE, "inbox", "--peek"});
}
BENCHMARK(BM_inbox_peek)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_raw_sqlite_peek(benchmark::State& state) {
  const std::string db = (fixture().root / "fleet/var/dezuzuvu/personal/messages.db").string();
  for (auto _ : state) spawn_and_wait({DEZUZUVU_RAW_PEEK, db});
}
BENCHMARK(BM_raw_sqlite_peek)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
