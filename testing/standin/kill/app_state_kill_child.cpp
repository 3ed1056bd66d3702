// The app-state kill test's child, a fork server (fork_server.hpp). A run opens the session
// database of --db (whose tables the test gave a trigger calling kill_here()) and applies
// the second step (--snapshot 1: as a snapshot); kill_here() sends the process SIGKILL, so
// it dies inside the step's transaction. It prints "applied" if the step went through.

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app_state_steps.hpp"
#include "child_support.hpp"
#include "fork_server.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace {

namespace ks = oriel_standin::kill;

void kill_here(sqlite3_context*, int, sqlite3_value**) { ::kill(::getpid(), SIGKILL); }

// Gives every connection of this process the function kill_here().
int with_kill_here(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "kill_here", 0, SQLITE_UTF8, nullptr, kill_here, nullptr, nullptr);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "app-state kill child: %s\n", why.c_str());
  return 2;
}

int run_step(const std::vector<std::string>& args) {
  const auto db = ks::arg_value(args, "--db");
  if (!db) return fail("missing --db");
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(with_kill_here));
  oriel_core::runtime::MultiThreadRuntime rt{1, 1};
  auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(*db));
  if (!opened) return fail("cannot open the session database");
  const bool snapshot = ks::arg_value(args, "--snapshot").value_or("0") == "1";
  auto applied = rt.block_on((*opened)->apply_app_state_step("c", ks::app_state::second(snapshot)));
  if (!applied) return fail(applied.error().message());
  ks::say("applied");
  return 0;
}

}  // namespace

int main() { return ks::serve_forks(run_step); }
