// The listen kill tests' child: the program's `listen` verb, as main() runs it, in a forked
// process whose connection goes to the stand-in of the test process through the web
// channel's test seam. A fork server (fork_server.hpp); a run's arguments: --home DIR (the
// fleet home) --url URL --ca FILE --root HEX --version URL (the version lookup's host) and
// those of child_support.hpp (the store and write faults among them), and --media-ca FILE
// to trust the media hosts' CA for downloads. With "--verb inbox" a run is `inbox --json`
// on that home.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_support.hpp"
#include "comms_adapter/dezuzuvu/web.hpp"
#include "dispatch.hpp"
#include "fork_server.hpp"
#include "oriel_http_client/blocking_http_client.hpp"

namespace {

namespace ks = oriel_standin::kill;
namespace web = comms_adapter::dezuzuvu;

int fail(const std::string& why) {
  std::fprintf(stderr, "listen child: %s\n", why.c_str());
  return 2;
}

int run_listen(const std::vector<std::string>& args) {
  if (ks::arg_value(args, "--verb") == "inbox") {
    if (!ks::arg_value(args, "--home")) return fail("missing --home");
    ::setenv("MARLO_HOME", ks::arg_value(args, "--home")->c_str(), 1);
    std::string program = "marlo-dezuzuvu", verb = "inbox", json = "--json";
    char* argv[] = {program.data(), verb.data(), json.data(), nullptr};
    return dezuzuvu::main_entry(3, argv);
  }
  if (auto missing = ks::missing_arg(args, {"--home", "--version"})) return fail("missing " + *missing);
  ks::TrustedStandInRoot trusted(args);
  if (!trusted.ok()) return fail("bad --root");
  ::setenv("MARLO_HOME", ks::arg_value(args, "--home")->c_str(), 1);
  ::unsetenv("MARLO_DEZUZUVU_SESSION");

  auto factory = ks::with_write_fault(ks::standin_transport(args), args);
  web::ConnectSeam seam;
  seam.configure = [factory, args](oriel::bot::BotConfig& config) {
    config.transport_factory = factory;
    if (auto ca = ks::arg_value(args, "--media-ca")) {
      oriel_http_client::HttpClientSettings settings;
      settings.ca_bundle_path = *ca;
      config.http_client = oriel_http_client::BlockingHttpClient::create(settings);
    }
    config.version_settings.web_host = *ks::arg_value(args, "--version");
    ks::instrument_client(config.ports, args);
  };
  seam.wrap_backend = [args](std::shared_ptr<oriel::store::Backend> backend) {
    return ks::with_store_fault(std::move(backend), args);
  };
  seam.on_client = [args](const std::shared_ptr<oriel::client::Client>& client) {
    ks::bind_instrumented(client);
    ks::say_app_state_events(client, args);
    ks::arm_crash_point(args);
    std::thread(ks::watch_client, std::weak_ptr<oriel::client::Client>(client), args).detach();
  };
  web::set_connect_seam_for_testing(std::move(seam));

  std::string program = "marlo-dezuzuvu", verb = "listen";
  char* argv[] = {program.data(), verb.data(), nullptr};
  return dezuzuvu::main_entry(2, argv);
}

}  // namespace

int main() { return ks::serve_forks(run_listen); }
