// The idle-listen benchmark's child: the program's `listen --quiet`, as main() runs it, with
// its connection going to the service stand-in of the benchmark's process through the web
// channel's test seam. Arguments: FLEET_HOME URL CA_FILE ROOT_HEX VERSION_URL.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "comms_adapter/dezuzuvu/web.hpp"
#include "dispatch.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FLEET_HOME URL CA_FILE ROOT_HEX VERSION_URL\n", argv[0]);
    return 2;
  }
  ::setenv("MARLO_HOME", argv[1], 1);
  ::unsetenv("MARLO_DEZUZUVU_SESSION");
  auto root = oriel_core::text::hex_decode(argv[4]);
  oriel_noise::Key32 key{};
  if (!root || root->size() != key.size()) return 2;
  std::copy(root->begin(), root->end(), key.begin());
  oriel_noise::testing::ScopedTrustedRoot trusted(key);

  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = argv[2];
  settings.ca_bundle_path = argv[3];
  auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  const std::string version = argv[5];
  comms_adapter::dezuzuvu::ConnectSeam seam;
  seam.configure = [factory, version](oriel::bot::BotConfig& config) {
    config.transport_factory = factory;
    config.version_settings.web_host = version;
  };
  comms_adapter::dezuzuvu::set_connect_seam_for_testing(std::move(seam));

  std::string program = "marlo-dezuzuvu", verb = "listen", quiet = "--quiet";
  char* args[] = {program.data(), verb.data(), quiet.data(), nullptr};
  return dezuzuvu::main_entry(3, args);
}
