#pragma once
// A fork server for the kill tests. A sanitizer build of a receiving program takes seconds
// to start, so the program is started once and forks each run on request, one line each:
//   "run OUT ARGS..." forks a run with ARGS, its standard output and error going to the
//                     file OUT; answers "pid N".
//   "wait N"          reaps that run; answers "status S" (the wait status).
// End of input ends the server. Runs die with the server, and the server with its parent.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oriel_standin::kill {

// The server side: answers requests on standard input and output until its end, running
// `run` with the request's arguments in each forked process (its result is the exit
// status). Call it from main() before any thread is started.
int serve_forks(const std::function<int(const std::vector<std::string>&)>& run);

// "--key value" pairs of a run's arguments.
std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& key);

// The test side: starts `program` as the server. Create it before this process starts
// threads, so that no other thread's descriptors leak into the server.
class ForkServer {
 public:
  explicit ForkServer(const std::string& program);
  ~ForkServer();
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  // Forks a run with `args`, its output going to `out`; its pid, or -1.
  pid_t run(const std::filesystem::path& out, const std::vector<std::string>& args);
  // Reaps an ended run; its wait status.
  int wait(pid_t pid);

 private:
  std::string ask(const std::string& line);
  std::mutex m_;
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// One forked run; its output in a file. Killed with SIGKILL when it goes.
class Child {
 public:
  Child(ForkServer& server, const std::vector<std::string>& args, std::filesystem::path out);
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // True while the process runs; once it ended, its wait status is kept.
  bool alive();
  // Ended by SIGKILL that this process did not send: it reached its crash point.
  bool killed_itself();
  void kill();
  // Sends `sig` to the running child (not counted as a kill).
  void signal(int sig);
  // What the child printed so far (its log lines too), and how it stands.
  std::string output();
  // Whether the child printed `line` (waits up to `limit_ms`).
  bool said(const std::string& line, int limit_ms);
  // Waits up to `limit_ms` for the child to end; its wait status, or none (it is then
  // killed).
  std::optional<int> finish(int limit_ms);
  // What the child printed so far.
  std::string text() const;

 private:
  ForkServer& server_;
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool killed_ = false;
  std::optional<int> status_;
};

}  // namespace oriel_standin::kill
