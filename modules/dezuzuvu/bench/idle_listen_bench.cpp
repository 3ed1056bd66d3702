// (c) A linked `listen` left idle: the program's verb in a child process (its optimised
// build, idle_listen_child.cpp) connected to the service stand-in of this process, with its
// keepalive running. Once it has logged in and settled, the child's CPU time (utime+stime of
// /proc/PID/stat) and resident set (VmRSS of /proc/PID/status, the highest sample) are
// read over a 60 s window. The window's length is the measure itself, not a limit.
// The home's stored client version is fresh, as for every start within a day of the last
// fetch, so the child makes no HTTP request; `version_fetches` shows it.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.hpp"
#include "linked_web_home.hpp"
#include "oriel_core/text/hex.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// 10 s to settle, then 60 s measured; 1 s and 2 s in the smoke run.
const auto kSettle = std::chrono::seconds(oriel_bench::smoke() ? 1 : 10);
const auto kWindow = std::chrono::seconds(oriel_bench::smoke() ? 2 : 60);
constexpr auto kSampleEvery = std::chrono::milliseconds(500);

// utime + stime of `pid` in clock ticks; fields 14 and 15, after the parenthesised name.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A "Name:  N kB" line of /proc/PID/status (VmRSS, RssAnon, RssFile) in KiB, -1 once the
// process is gone.
long status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void BM_IdleListen(benchmark::State& state) {
  dezuzuvu_bench::LinkedWebHome s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto& key = s.standin.pki().root.public_key.public_key_bytes();
  std::vector<std::string> args{DEZUZUVU_IDLE_LISTEN_CHILD, (s.root / "fleet").string(), s.standin.url(),
                                s.standin.ca_file(), oriel_core::text::hex_lower(std::span<const std::uint8_t>(key.data(), key.size())), s.version_server.base_url()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    const std::size_t fetches_before = s.version_server.requests().size();
    const std::size_t before = s.standin.server().connection_count();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn");
      break;
    }
    auto connection = s.standin.wait_for_connection(before);
    const bool up = connection && connection->wait_for_handshake();
    std::this_thread::sleep_for(kSettle);
    const long ticks0 = cpu_ticks(pid);
    const std::size_t nodes0 = connection ? connection->node_count() : 0;
    const auto start = Clock::now();
    long peak = 0, anon = 0, file = 0;
    while (Clock::now() - start < kWindow) {
      const long rss = status_kib(pid, "VmRSS");
      if (rss > peak) {
        peak = rss;
        anon = status_kib(pid, "RssAnon");
        file = status_kib(pid, "RssFile");
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
    const long ticks1 = cpu_ticks(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t nodes1 = connection ? connection->node_count() : 0;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!up || ticks0 < 0 || ticks1 < 0) {
      state.SkipWithError("the listening child did not connect, or ended early");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_pct"] = 100.0 * static_cast<double>(ticks1 - ticks0) /
                                static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.counters["rss_mb"] = static_cast<double>(peak) / 1024.0;
    // At the highest sample: the private part (heap, stacks) and the mapped files.
    state.counters["anon_mb"] = static_cast<double>(anon) / 1024.0;
    state.counters["file_mb"] = static_cast<double>(file) / 1024.0;
    // What the child sent meanwhile: its keepalive pings among them.
    state.counters["nodes_sent"] = static_cast<double>(nodes1 - nodes0);
    state.counters["version_fetches"] = static_cast<double>(s.version_server.requests().size() - fetches_before);
  }
}
BENCHMARK(BM_IdleListen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
