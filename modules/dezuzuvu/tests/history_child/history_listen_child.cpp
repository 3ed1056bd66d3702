// The program's `listen` verb, as main() runs it, in a process of its own that a test
// starts and may kill: its connection goes to the test's stand-in through the web channel's
// test seam, and its downloads to the stand-in's media hosts. Arguments: --home DIR (the
// fleet home) --url URL --ca FILE (the stand-in) --root HEX (its Noise root key)
// --media-ca FILE (the media hosts' CA) --version URL (the version lookup's host), and
// --crash POINT --hit N to die at a crash point's N-th pass.

#include <cstdio>
#include <cstdlib>
#include <string>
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
  std::fprintf(stderr, "history listen child: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto missing = ks::missing_arg(args, {"--home", "--version", "--media-ca"})) return fail("missing " + *missing);
  ks::TrustedStandInRoot trusted(args);
  if (!trusted.ok()) return fail("bad --root");
  ::setenv("MARLO_HOME", ks::arg_value(args, "--home")->c_str(), 1);
  ::unsetenv("MARLO_DEZUZUVU_SESSION");

  web::ConnectSeam seam;
  seam.configure = [factory = ks::standin_transport(args), args](oriel::bot::BotConfig& config) {
    config.transport_factory = factory;
    config.version_settings.web_host = *ks::arg_value(args, "--version");
    oriel_http_client::HttpClientSettings settings;
    settings.ca_bundle_path = *ks::arg_value(args, "--media-ca");
    config.http_client = oriel_http_client::BlockingHttpClient::create(settings);
  };
  web::set_connect_seam_for_testing(std::move(seam));
  ks::arm_crash_point(args);

  std::string program = "marlo-dezuzuvu", verb = "listen";
  char* listen_argv[] = {program.data(), verb.data(), nullptr};
  return dezuzuvu::main_entry(2, listen_argv);
}
