#pragma once

// The shared, read-only forms a received message travels in between the client's
// subsystems: its info and its decoded content, here by name only.

#include "oriel/events/inbound_commit.hpp"

namespace oriel::message {

using events::SharedInfo;
using events::SharedMessage;

}  // namespace oriel::message
