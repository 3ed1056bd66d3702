// Wall time of one API-route `send` as a whole process (start to exit) against a local
// stand-in of the Twilio API, beside the same request made by curl in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "oriel_http_client/testing/fake_http_server.hpp"

extern char** environ;

namespace {

using oriel_http_client::testing::FakeHttpServer;
using oriel_http_client::testing::reply;

FakeHttpServer& server() {
  static auto* s = [] {
    auto* fake = new FakeHttpServer();
    fake->set_handler([](const auto&) { return reply(201, R"({"sid":"SM1","status":"queued"})"); });
    return fake;
  }();
  return *s;
}

void prepare_environment() {
  static const bool done = [] {
    const auto home = std::filesystem::temp_directory_path() / ("send-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("MARLO_HOME", home.c_str(), 1);
    // Every credential comes from the environment, so no secrets command is started.
    ::setenv("TWILIO_ACCOUNT_SID", "AC1", 1);
    ::setenv("TWILIO_API_KEY_SID", "SK1", 1);
    ::setenv("TWILIO_API_KEY_SECRET", "bench-secret", 1);
    ::setenv("TWILIO_DEZUZUVU_FROM", "+15550100", 1);
    ::setenv("DEZUZUVU_TOKEN", "bench-token", 1);
    ::setenv("DEZUZUVU_PHONE_NUMBER_ID", "1", 1);
    return true;
  }();
  (void)done;
}

void run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

void BM_SendProcess(benchmark::State& state) {
  prepare_environment();
  const std::string origin = server().base_url();
  for (auto _ : state) run_process({API_SEND_PROBE, origin, "+44 7700 900123", "hello"});
}
BENCHMARK(BM_SendProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlProcess(benchmark::State& state) {
  prepare_environment();
  const std::string url = server().base_url() + "/2010-04-01/Accounts/AC1/Messages.json";
  for (auto _ : state) {
    run_process({"curl", "-sS", "-o", "/dev/null", "-u", "SK1:bench-secret", "--data-urlencode",
                 "From=dezuzuvu:+15550100", "--data-urlencode", "To=dezuzuvu:+447700900123",
                 "--data-urlencode", "Body=hello", url});
  }
}
BENCHMARK(BM_CurlProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
