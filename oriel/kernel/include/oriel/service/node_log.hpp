#pragma once

// The text of a node for log lines: tag, attributes and children, with phone-number
// addresses replaced by their per-process token, content bytes and texts and an `auth`
// attribute (a download authorisation) shown only by length. Bounded in depth and size.

#include <string>

#include "oriel_binary/node.hpp"

namespace oriel::client {

std::string node_for_log(const oriel_binary::NodeRef& node);
std::string node_for_log(const oriel_binary::Node& node);

}  // namespace oriel::client
