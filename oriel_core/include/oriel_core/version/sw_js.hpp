#pragma once

#include <optional>
#include <string_view>

#include "oriel_core/version/web_client_version.hpp"

namespace oriel_core::version {

// Reads the client revision out of the web client's service-worker script and gives the
// version 2.3000.{revision}, or nothing when the script names none:
//  - the first run of digits after the first "client_revision", when it fits in 32 bits;
//  - otherwise, after the first "assets-manifest-" the run of digits up to the next
//    non-digit: 2.3000.0 when the script nowhere contains "dz{digits}.canary", else
//    nothing (nothing as well when the text ends inside that run).
// Pure; any thread.
std::optional<WebClientVersion> parse_sw_js(std::string_view script);

}  // namespace oriel_core::version
