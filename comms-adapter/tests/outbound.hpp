#pragma once
// A message to send to one address, as the channel tests write them.

#include <optional>
#include <string>
#include <utility>

#include "comms_adapter/channel.hpp"

namespace comms_adapter::testing {

inline Outbound to(std::string id, Body body, bool group = false) {
  return Outbound{std::move(body), Address{std::move(id), std::nullopt}, group, ""};
}

}  // namespace comms_adapter::testing
