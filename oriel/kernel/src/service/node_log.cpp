#include "oriel/service/node_log.hpp"

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"

namespace oriel::client {

namespace {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxChars = 4096;

void value_text(const oriel_binary::ValueRef& v, std::string& out) {
  if (const auto* j = v.jid()) {
    oriel_binary::Jid owned = j->to_owned();
    out += oriel_binary::ObservedJid{owned}.to_string();
    return;
  }
  std::string_view text = v.str()->view();
  auto scan = oriel_binary::parse_jid_scan(text);
  if (scan.status == oriel_binary::JidScan::Status::Ok) {
    auto parsed = oriel_binary::Jid::from_str(text);
    if (parsed) {
      out += oriel_binary::ObservedJid{*parsed}.to_string();
      return;
    }
  }
  out += text;
}

void render(const oriel_binary::NodeRef& node, std::size_t depth, std::string& out) {
  if (out.size() > kMaxChars) return;
  out += '<';
  out += node.tag.view();
  for (const auto& a : node.attrs) {
    out += ' ';
    out += a.key.view();
    out += "=\"";
    if (a.key.view() == "auth") {
      // A secret: only its length.
      std::string secret;
      value_text(a.value, secret);
      fmt::format_to(std::back_inserter(out), "[{} chars]", secret.size());
    } else {
      value_text(a.value, out);
    }
    out += '"';
  }
  if (!node.content) {
    out += "/>";
    return;
  }
  out += '>';
  if (const auto* bytes = node.content_bytes()) {
    fmt::format_to(std::back_inserter(out), "[{} bytes]", bytes->size());
  } else if (auto text = node.content_str()) {
    fmt::format_to(std::back_inserter(out), "[{} chars]", text->size());
  } else if (const auto* children = node.children()) {
    if (depth >= kMaxDepth) {
      fmt::format_to(std::back_inserter(out), "[{} children]", children->size());
    } else {
      for (const auto& c : *children) render(c, depth + 1, out);
    }
  }
  out += "</";
  out += node.tag.view();
  out += '>';
}

}  // namespace

std::string node_for_log(const oriel_binary::NodeRef& node) {
  std::string out;
  render(node, 0, out);
  if (out.size() > kMaxChars) {
    out.resize(kMaxChars);
    out += "...";
  }
  return out;
}

std::string node_for_log(const oriel_binary::Node& node) { return node_for_log(node.as_node_ref()); }

}  // namespace oriel::client
