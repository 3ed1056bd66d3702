// One-line mark-up rendering of nodes for log lines. Not XML: nothing is escaped but the
// line feed in texts, and it is never parsed back.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/node.hpp"

namespace oriel_binary {

// Display adapters; `node` must outlive them.
struct DisplayableNode {
  const Node& node;
  std::string to_string() const;
};
struct DisplayableNodeRef {
  const NodeRef& node;
  std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const DisplayableNode& d);
std::ostream& operator<<(std::ostream& os, const DisplayableNodeRef& d);

// Owned nodes list attributes in ascending key order (first value of each key); received
// nodes in received order.
void format_attributes(const Node& node, std::string& out);
void format_attributes(const NodeRef& node, std::string& out);
std::vector<std::string> format_content_lines(const Node& node);
std::vector<std::string> format_content_lines(const NodeRef& node);
// The text with every line feed written as backslash and n.
std::vector<std::string> format_string_content(std::string_view text);
// Printable UTF-8 as text, anything else as "<!-- {} bytes -->".
std::vector<std::string> format_bytes_content(std::span<const std::uint8_t> bytes);

}  // namespace oriel_binary
