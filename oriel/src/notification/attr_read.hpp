#pragma once

// The notification readers' attribute reads: absent or unconvertible reads as none.

#include <optional>
#include <string>
#include <string_view>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::notification {

inline std::optional<oriel_binary::Jid> jid_attr(const oriel_binary::NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  return v ? v->to_jid() : std::nullopt;
}

inline std::optional<std::string> text_attr(const oriel_binary::NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (v == nullptr) return std::nullopt;
  return v->to_string();
}

}  // namespace oriel::notification
