// The props, privacy and passive-mode exchanges (the post-login service makes them).

#include "post_login/props.hpp"

#include <fmt/format.h>

#include "oriel/request/request_utils.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel::client {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using request::node::optional_attr;

namespace {

std::optional<std::uint32_t> optional_u32(const NodeRef& node, std::string_view key) {
  auto text = optional_attr(node, key);
  if (!text) return std::nullopt;
  auto n = oriel_core::text::parse_int<std::uint32_t>(*text);
  if (!n) return std::nullopt;
  return *n;
}

request::InfoQuery query_with_child(std::string_view ns, request::InfoQueryType type, Node child) {
  std::vector<Node> children;
  children.push_back(std::move(child));
  request::InfoQuery q;
  q.namespace_ = ns;
  q.query_type = type;
  q.to = Jid("", Server::Pn);
  q.content.emplace(std::in_place_index<2>, std::move(children));
  return q;
}

}  // namespace

std::expected<PropsResponse, oriel_core::Error> PropsResponse::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "props") {
    return std::unexpected(oriel_core::Error(fmt::format("expected <props>, got <{}>", node.tag.view())));
  }
  PropsResponse out;
  out.ab_key = optional_attr(node, "ab_key");
  out.hash = optional_attr(node, "hash");
  out.refresh = optional_u32(node, "refresh");
  out.refresh_id = optional_u32(node, "refresh_id");
  out.delta_update = optional_attr(node, "delta_update") == std::optional<std::string>("true");
  for (const NodeRef& prop : node.get_children_by_tag("prop")) {
    auto code = optional_u32(prop, "config_code");
    if (!code || *code == 0) continue;
    auto value = optional_attr(prop, "config_value");
    if (!value) continue;
    out.props.emplace_back(*code, std::move(*value));
  }
  return out;
}

request::InfoQuery PropsSpec::build_iq() const {
  NodeBuilder props = NodeBuilder("props").attr("protocol", "1");
  if (hash) props = std::move(props).attr("hash", *hash);
  if (refresh_id) props = std::move(props).attr("refresh_id", std::to_string(*refresh_id));
  return query_with_child("abt", request::InfoQueryType::Get, std::move(props).build());
}

std::expected<PropsResponse, oriel_core::Error> PropsSpec::parse_response(const NodeRef& root) const {
  const NodeRef* props = root.get_optional_child("props");
  if (!props) return std::unexpected(oriel_core::Error("<props> child not found"));
  return PropsResponse::try_from_node_ref(*props);
}

const PrivacyValue* PrivacySettingsResponse::get_value(const PrivacyCategory& category) const {
  for (const auto& s : settings) {
    if (s.category == category) return &s.value;
  }
  return nullptr;
}

std::optional<std::string_view> PrivacySettingsResponse::get_value(std::string_view category) const {
  const PrivacyValue* value = get_value(PrivacyCategory::from(category));
  if (value == nullptr) return std::nullopt;
  return value->text();
}

request::InfoQuery PrivacySettingsSpec::build_iq() const {
  return query_with_child("privacy", request::InfoQueryType::Get, NodeBuilder("privacy").build());
}

std::expected<PrivacySettingsResponse, oriel_core::Error> PrivacySettingsSpec::parse_response(
    const NodeRef& root) const {
  const NodeRef* privacy = root.get_optional_child("privacy");
  if (!privacy) return std::unexpected(oriel_core::Error("<privacy> child not found"));
  PrivacySettingsResponse out;
  for (const NodeRef& category : privacy->get_children_by_tag("category")) {
    auto name = optional_attr(category, "name");
    if (!name) return std::unexpected(oriel_core::Error("missing name in category"));
    auto value = optional_attr(category, "value");
    if (!value) return std::unexpected(oriel_core::Error("missing value in category"));
    out.settings.push_back({PrivacyCategory::from(*name), PrivacyValue::from(*value)});
  }
  return out;
}

request::InfoQuery PassiveModeSpec::build_iq() const {
  return query_with_child("passive", request::InfoQueryType::Set, NodeBuilder(passive ? "passive" : "active").build());
}

}  // namespace oriel::client
