/*
 * Turns owned and received nodes into XML-like text for display. render writes the tag and
 * attributes, then takes the content from format_content_lines, which calls render again for each
 * child, so the recursion is as deep as the tree. Overloads for Node and NodeRef let the one
 * template serve both kinds, and the two stream operators print what to_string returns.
 */
#include "oriel_binary/xml.hpp"

#include <algorithm>

namespace oriel_binary {

namespace {

// Splits at every line feed; "\r\n" goes with the break; no empty last line.
void push_lines(std::string_view text, std::vector<std::string>& out) {
  // For "a\r\nb\n" this adds "a" and "b"; the view is empty after the last line feed, which ends
  // the loop.
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.emplace_back(text);
      return;
    }
    std::size_t end = nl;
    if (end > 0 && text[end - 1] == '\r') --end;
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(nl + 1);
  }
}

// Tab and line feed lie below 0x20, so a single one of them makes format_bytes_content show the
// byte count instead of the text.
bool printable(std::span<const std::uint8_t> b) {
  if (validate_utf8(b.data(), b.size())) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::uint8_t c = b[i];
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < b.size() && b[i + 1] >= 0x80 && b[i + 1] <= 0x9F) return false;
  }
  return true;
}

template <class N>
std::string render(const N& node) {
  std::string out = "<";
  out.append(node.tag.view());
  format_attributes(node, out);
  std::vector<std::string> lines = format_content_lines(node);
  // No content and an empty child list both give no lines and so a self-closing tag. Empty text
  // gives one empty line and therefore an opening and a closing tag.
  if (lines.empty()) {
    out += "/>";
    return out;
  }
  out += ">";
  for (const std::string& l : lines) out += l;
  out += "</";
  out.append(node.tag.view());
  out += ">";
  return out;
}

void attr_text(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out.append(key);
  out += "=\"";
  out.append(value);
  out += '"';
}

}  // namespace

// The result is one element even for empty text, since each line feed becomes a backslash and an
// n.
std::vector<std::string> format_string_content(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      s += "\\n";
    } else {
      s += c;
    }
  }
  return {std::move(s)};
}

std::vector<std::string> format_bytes_content(std::span<const std::uint8_t> bytes) {
  if (printable(bytes)) {
    return format_string_content({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }
  return {"<!-- " + std::to_string(bytes.size()) + " bytes -->"};
}

// Sorts pointers, so the node keeps its own order. The sort is stable and the loop skips a key
// equal to the one before, so the first of several duplicates is printed: b=1, a=2, b=3 come out
// as a=2, b=1.
void format_attributes(const Node& node, std::string& out) {
  std::vector<const AttrPair*> sorted;
  sorted.reserve(node.attrs.size());
  for (const AttrPair& p : node.attrs) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AttrPair* a, const AttrPair* b) { return a->key.view() < b->key.view(); });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i]->key.view() == sorted[i - 1]->key.view()) continue;
    attr_text(out, sorted[i]->key.view(), node_value_to_string(sorted[i]->value));
  }
}

// Unlike the overload for owned nodes, this one keeps the received order and prints duplicates
// too.
void format_attributes(const NodeRef& node, std::string& out) {
  for (const AttrRef& a : node.attrs) attr_text(out, a.key.view(), a.value.to_string());
}

std::vector<std::string> format_content_lines(const Node& node) {
  std::vector<std::string> lines;
  if (!node.content) return lines;
  if (auto s = std::get_if<CompactString>(&*node.content)) return format_string_content(s->view());
  if (auto b = std::get_if<std::vector<std::uint8_t>>(&*node.content)) return format_bytes_content(*b);
  // std::get throws if the variant holds anything but child nodes, so a new kind of content needs
  // its own branch above this line.
  for (const Node& k : std::get<std::vector<Node>>(*node.content)) push_lines(render(k), lines);
  return lines;
}

std::vector<std::string> format_content_lines(const NodeRef& node) {
  std::vector<std::string> lines;
  if (!node.content) return lines;
  if (auto s = std::get_if<NodeStr>(&*node.content)) return format_string_content(s->view());
  if (auto b = std::get_if<std::span<const std::uint8_t>>(&*node.content)) return format_bytes_content(*b);
  for (const NodeRef& k : std::get<std::pmr::vector<NodeRef>>(*node.content)) push_lines(render(k), lines);
  return lines;
}

std::string DisplayableNode::to_string() const { return render(node); }
std::string DisplayableNodeRef::to_string() const { return render(node); }

std::ostream& operator<<(std::ostream& os, const DisplayableNode& d) { return os << d.to_string(); }
std::ostream& operator<<(std::ostream& os, const DisplayableNodeRef& d) { return os << d.to_string(); }

}  // namespace oriel_binary
