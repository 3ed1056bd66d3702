/*
 * Runs test children through a small helper process, driven by text lines over two pipes.
 * serve_forks is the helper's loop: it forks a process for a "run" line and collects its status
 * for a "wait" line. ForkServer spawns the helper and trades one request for one answer, and Child
 * follows a single run through its output file, /proc and that status. The test process is not the
 * parent of a run, so only the helper can reap it.
 */
#include "fork_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace oriel_standin::kill {

namespace fs = std::filesystem;

int serve_forks(const std::function<int(const std::vector<std::string>&)>& run) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "run") {
      std::string out;
      in >> out;
      std::vector<std::string> args;
      // Arguments are split at whitespace, so neither they nor the output path may contain any.
      for (std::string a; in >> a;) args.push_back(a);
      // The forked side never returns to this loop: _exit ends it with run's result and leaves the
      // buffers inherited from the server unflushed. It sets its own death signal because fork
      // does not pass that setting on.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::_exit(run(args));
      }
      // The flush of std::endl is needed, as the asker is blocked until this line arrives.
      std::cout << "pid " << pid << std::endl;
    } else if (verb == "wait") {
      pid_t pid = 0;
      in >> pid;
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) status = -1;
      std::cout << "status " << status << std::endl;
    }
  }
  return 0;
}

std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& key) {
  // Steps by pairs, so a value that looks like a key is not taken for one. The first match wins,
  // and a last key without a value is passed over.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == key) return args[i + 1];
  }
  return std::nullopt;
}

ForkServer::ForkServer(const std::string& program) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends used here out of the server; if it held the write end of its
  // own input, it would never see that input end. The dup2 copies below lose the flag and stay
  // open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = ::fdopen(out[0], "r");
}

ForkServer::~ForkServer() {
  if (to_ >= 0) ::close(to_);  // end of input ends the server
  if (from_) std::fclose(from_);
  // Must follow the close of to_: until then the server sits in getline and this would not return.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

pid_t ForkServer::run(const fs::path& out, const std::vector<std::string>& args) {
  std::string line = "run " + out.string();
  for (const auto& a : args) line += " " + a;
  const auto answer = ask(line);
  return answer.starts_with("pid ") ? static_cast<pid_t>(std::stol(answer.substr(4))) : -1;
}

int ForkServer::wait(pid_t pid) {
  const auto answer = ask("wait " + std::to_string(pid));
  return answer.starts_with("status ") ? std::stoi(answer.substr(7)) : -1;
}

std::string ForkServer::ask(const std::string& line) {
  // Held from the request to its answer, so that two threads cannot receive each other's. A long
  // "wait" therefore holds up other requests.
  std::lock_guard lk(m_);
  const std::string text = line + "\n";
  if (to_ < 0 || !from_ || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  char buf[128];
  if (!std::fgets(buf, sizeof buf, from_)) return {};
  return std::string(buf);
}

Child::Child(ForkServer& server, const std::vector<std::string>& args, fs::path out)
    : server_(server), out_(std::move(out)) {
  std::error_code ec;
  // Runs append to their output, so lines of an earlier run would otherwise be found as this
  // one's.
  fs::remove(out_, ec);
  pid_ = server_.run(out_, args);
}

bool Child::alive() {
  if (status_ || pid_ <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // is sought; the state letter is two characters on, as in "7 (a) b) Z".
  const auto close = text.rfind(')');
  const bool running = close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  // An ended run stays a zombie (Z) until the server waits for it, so this returns at once. The
  // status can be collected only once and is kept.
  if (!running) status_ = server_.wait(pid_);
  return !status_;
}

// killed_ sets apart a SIGKILL sent by kill(), which leaves the same status.
bool Child::killed_itself() { return !alive() && !killed_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL; }

void Child::kill() {
  if (!alive()) return;
  killed_ = true;
  ::kill(pid_, SIGKILL);
  status_ = server_.wait(pid_);
}

void Child::signal(int sig) {
  if (alive()) ::kill(pid_, sig);
}

std::string Child::output() {
  const bool running = alive();
  return text() + (running ? "(running)" : "(ended with status " + std::to_string(*status_) + ")");
}

bool Child::said(const std::string& line, int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // Asked before the text is read: a run that prints the line and ends in between is still found
    // to have said it.
    const bool running = alive();
    if (text().find(line + "\n") != std::string::npos) return true;
    if (!running || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> Child::finish(int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (alive()) {
    if (std::chrono::steady_clock::now() >= until) {
      kill();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // This is the raw wait status, not the exit code: an exit with 2 gives 512.
  return status_;
}

std::string Child::text() const {
  std::ifstream in(out_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace oriel_standin::kill
