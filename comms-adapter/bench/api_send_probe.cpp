// Benchmark helper, never installed: one `send` of the command line against the origin
// given as the first argument (a local stand-in of the service). Credentials and the
// fleet home come from the environment as usual.
#include <cstdio>

#include "api_verbs.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: api_send_probe <origin> <to> <text>\n");
    return 2;
  }
  dezuzuvu::ApiSettings settings;
  settings.twilio_api_base = argv[1];
  settings.cloud_base_url = argv[1];
  auto result = dezuzuvu::send_verb({argv[2], argv[3], "--no-confirm"}, settings);
  if (!result) {
    std::fprintf(stderr, "marlo-dezuzuvu: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
