#pragma once

// Text forms shared by the notification handlers: a JID as it appears in a log line, and a
// node's text content.

#include <string>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::notification {

inline std::string observed(const oriel_binary::Jid& jid) { return oriel_binary::ObservedJid{jid}.to_string(); }

// Text content unchanged, byte content as lossy UTF-8, anything else empty.
inline std::string content_text(const oriel_binary::NodeRef& node) {
  if (!node.content || node.children()) return {};
  auto text = node.content_as_string();
  return text ? text->str() : std::string();
}

}  // namespace oriel::notification
