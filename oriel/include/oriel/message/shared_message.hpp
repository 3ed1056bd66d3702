#pragma once

// The shared, read-only forms a received message travels in between the client's
// subsystems: its info and its decoded content, here by name only.

#include <memory>

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel_core::types {
struct MessageInfo;
}  // namespace oriel_core::types

namespace oriel::message {

using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
using SharedMessage = std::shared_ptr<const oriel_proto::Message>;

}  // namespace oriel::message
