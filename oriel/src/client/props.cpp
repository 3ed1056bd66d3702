// The props, privacy and passive-mode exchanges, and the client's fetches of the first two.

#include "oriel/client/props.hpp"

#include <fmt/format.h>

#include "oriel/client/client.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel::client {

namespace asio = boost::asio;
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

const auto& iq_ops_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::iq_ops");
  return logger;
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

std::optional<std::string_view> PrivacySettingsResponse::get_value(std::string_view category) const {
  for (const auto& s : settings) {
    if (s.category == category) return std::string_view(s.value);
  }
  return std::nullopt;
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
    out.settings.push_back({std::move(*name), std::move(*value)});
  }
  return out;
}

request::InfoQuery PassiveModeSpec::build_iq() const {
  return query_with_child("passive", request::InfoQueryType::Set, NodeBuilder(passive ? "passive" : "active").build());
}

asio::awaitable<std::expected<void, request::IqError>> Client::fetch_props() {
  auto self = shared_from_this();
  PropsSpec spec;
  auto stored_hash = device_snapshot()->device.props_hash;
  if (stored_hash && ab_props_->is_seeded()) {
    iq_ops_log()->debug("Fetching props with hash for delta update...");
    spec.hash = std::move(stored_hash);
  } else {
    iq_ops_log()->debug("Fetching props (full)...");
  }
  auto answer = co_await execute(std::move(spec));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  PropsResponse response = std::move(*answer);
  if (response.delta_update) {
    iq_ops_log()->debug("Props delta update received ({} changed props)", response.props.size());
  } else {
    iq_ops_log()->debug("Props full update received ({} props, hash={})", response.props.size(),
                        response.hash ? *response.hash : std::string("<none>"));
  }
  co_await ab_props_->apply_props(response.props, response.delta_update);

  bool migrate = false;
  if (!device_snapshot()->device.lid_migrated) {
    migrate = co_await ab_props_->is_enabled(oriel_core::store::ab_props::kLidOneOnOneMigrationEnabled);
  }
  if (migrate) {
    oriel_core::log::logger("oriel::client::lid_pn")->info("Account is 1:1-LID-migrated (ab prop observation)");
    store::DeviceCommand migrated(store::DeviceCommand::SetLidMigrated{true});
    co_await persistence_->process_command(std::move(migrated));
  }
  if (response.hash) {
    store::DeviceCommand hash(store::DeviceCommand::SetPropsHash{std::move(response.hash)});
    co_await persistence_->process_command(std::move(hash));
  }
  co_return std::expected<void, request::IqError>();
}

asio::awaitable<std::expected<PrivacySettingsResponse, request::IqError>> Client::fetch_privacy_settings() {
  auto self = shared_from_this();
  iq_ops_log()->debug("Fetching privacy settings...");
  PrivacySettingsSpec spec;
  co_return co_await execute(spec);
}

}  // namespace oriel::client
