#include "usync/query.hpp"

#include <array>

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"

namespace oriel::usync {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

constexpr std::array<std::string_view, 3> kModeTexts{"query", "full", "delta"};
constexpr std::array<std::string_view, 4> kContextTexts{"interactive", "background", "message", "voip"};
constexpr std::array<std::string_view, 11> kFeatureTexts{
    "document",       "encrypt",     "encrypt_blist", "encrypt_contact", "encrypt_group_gen2", "encrypt_image",
    "encrypt_location", "encrypt_url", "encrypt_v2",    "voip",            "multi_agent"};
constexpr std::array<std::string_view, 11> kKindTexts{"feature", "devices", "contact", "picture",
                                                      "status",  "business", "disappearing_mode", "lid",
                                                      "bot",     "username", "text_status"};

template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The trusted-contact token element of a usync user.
Node tc_token_node(const std::vector<std::uint8_t>& token) { return NodeBuilder("tctoken").bytes(token).build(); }

Node empty(std::string_view tag) { return NodeBuilder(tag).build(); }

struct QueryNode {
  Node operator()(const UsyncProtocol::Contact& c) const {
    if (c.lid_addressing) return NodeBuilder("contact").attr("addressing_mode", "lid").build();
    return empty("contact");
  }
  Node operator()(const UsyncProtocol::Devices&) const { return NodeBuilder("devices").attr("version", "2").build(); }
  Node operator()(const UsyncProtocol::Status&) const { return empty("status"); }
  Node operator()(const UsyncProtocol::TextStatus&) const { return empty("text_status"); }
  Node operator()(const UsyncProtocol::DisappearingMode&) const { return empty("disappearing_mode"); }
  Node operator()(const UsyncProtocol::Business&) const {
    return NodeBuilder("business").children(std::array<Node, 1>{empty("verified_name")}).build();
  }
  Node operator()(const UsyncProtocol::Picture&) const { return empty("picture"); }
  Node operator()(const UsyncProtocol::Lid&) const { return empty("lid"); }
  Node operator()(const UsyncProtocol::Username&) const { return empty("username"); }
  Node operator()(const UsyncProtocol::Bot&) const {
    return NodeBuilder("bot").children(std::array<Node, 1>{NodeBuilder("profile").attr("v", "1").build()}).build();
  }
  Node operator()(const UsyncProtocol::Feature& f) const {
    std::vector<Node> children;
    children.reserve(f.features.size());
    for (UsyncFeature feature : f.features) children.push_back(empty(to_text(feature)));
    return NodeBuilder("feature").children(std::move(children)).build();
  }
};

struct UserNode {
  const UsyncUser& user;

  std::optional<Node> operator()(const UsyncProtocol::Contact&) const {
    if (user.contact) {
      return NodeBuilder("contact").apply_content(oriel_binary::NodeContent(std::in_place_index<1>, *user.contact)).build();
    }
    if (user.username) {
      auto b = NodeBuilder("contact").attr("username", *user.username);
      if (user.pin) b = std::move(b).attr("pin", *user.pin);
      if (user.lid) b = std::move(b).attr("lid", *user.lid);
      return std::move(b).build();
    }
    if (user.contact_type) return NodeBuilder("contact").attr("type", *user.contact_type).build();
    return std::nullopt;
  }
  std::optional<Node> operator()(const UsyncProtocol::Devices&) const {
    const auto& hint = user.device_hint;
    if (!hint || (!hint->ts && !hint->expected_ts && !hint->device_hash)) return std::nullopt;
    auto b = NodeBuilder("devices");
    if (hint->device_hash) b = std::move(b).attr("device_hash", *hint->device_hash);
    if (hint->ts) b = std::move(b).attr("ts", *hint->ts);
    if (hint->expected_ts) b = std::move(b).attr("expected_ts", *hint->expected_ts);
    return std::move(b).build();
  }
  std::optional<Node> operator()(const UsyncProtocol::Status&) const {
    if (user.tc_token) return tc_token_node(*user.tc_token);
    return std::nullopt;
  }
  std::optional<Node> operator()(const UsyncProtocol::Lid&) const {
    if (user.lid) return NodeBuilder("lid").attr("jid", *user.lid).build();
    return std::nullopt;
  }
  std::optional<Node> operator()(const UsyncProtocol::Bot&) const {
    auto profile = NodeBuilder("profile");
    if (user.persona_id) profile = std::move(profile).attr("persona_id", *user.persona_id);
    return NodeBuilder("bot").children(std::array<Node, 1>{std::move(profile).build()}).build();
  }
  template <class Other>
  std::optional<Node> operator()(const Other&) const {
    return std::nullopt;
  }
};

UsyncUser account_user(const Jid& jid) {
  UsyncUser u;
  u.jid = jid.to_non_ad();
  return u;
}

}  // namespace

std::string_view to_text(UsyncMode mode) noexcept { return kModeTexts[static_cast<std::size_t>(mode)]; }
std::string_view to_text(UsyncContext context) noexcept { return kContextTexts[static_cast<std::size_t>(context)]; }
std::string_view to_text(UsyncFeature feature) noexcept { return kFeatureTexts[static_cast<std::size_t>(feature)]; }
std::string_view to_text(UsyncProtocolKind kind) noexcept { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::expected<UsyncFeature, oriel_core::Error> usync_feature_try_from(std::string_view text) {
  if (auto f = find_text<UsyncFeature>(kFeatureTexts, text)) return *f;
  return std::unexpected(oriel_core::Error(fmt::format("unknown UsyncFeature: {}", text)));
}

std::expected<UsyncProtocolKind, oriel_core::Error> usync_protocol_kind_try_from(std::string_view text) {
  if (auto k = find_text<UsyncProtocolKind>(kKindTexts, text)) return *k;
  return std::unexpected(oriel_core::Error(fmt::format("unknown UsyncProtocolKind: {}", text)));
}

Node UsyncProtocol::build_query_node() const { return std::visit(QueryNode{}, v_); }

std::optional<Node> UsyncProtocol::build_user_node(const UsyncUser& user) const {
  return std::visit(UserNode{user}, v_);
}

Node UsyncQuery::build_node(std::string_view sid) const {
  std::vector<Node> query;
  query.reserve(protocols.size());
  for (const UsyncProtocol& p : protocols) query.push_back(p.build_query_node());

  std::vector<Node> list;
  list.reserve(users.size());
  for (const UsyncUser& user : users) {
    auto b = NodeBuilder("user");
    if (user.jid) b = std::move(b).attr("jid", *user.jid);
    if (user.pn_jid) b = std::move(b).attr("pn_jid", *user.pn_jid);
    std::vector<Node> children;
    for (const UsyncProtocol& p : protocols) {
      if (auto n = p.build_user_node(user)) children.push_back(std::move(*n));
    }
    list.push_back(std::move(b).children(std::move(children)).build());
  }

  return NodeBuilder("usync")
      .attr("sid", sid)
      .attr("mode", to_text(mode))
      .attr("context", to_text(context))
      .attr("index", "0")
      .attr("last", "true")
      .children(std::array<Node, 2>{NodeBuilder("query").children(std::move(query)).build(),
                                    NodeBuilder("list").children(std::move(list)).build()})
      .build();
}

request::InfoQuery UsyncQuery::build_info_query(std::string_view sid) const {
  request::InfoQuery q = request::InfoQuery::get_ref("usync", Jid(), std::nullopt);
  auto& children = q.content.emplace(std::in_place_index<2>);
  std::get<2>(children).push_back(build_node(sid));
  return q;
}

UsyncQuery device_list_query(const std::vector<Jid>& jids, const DeviceHashes& device_hashes) {
  UsyncQuery q;
  q.protocols.emplace_back(UsyncProtocol::Devices{});
  q.mode = UsyncMode::Query;
  q.context = UsyncContext::Message;
  q.users.reserve(jids.size());
  for (const Jid& jid : jids) {
    UsyncUser u = account_user(jid);
    if (!device_hashes.empty()) {
      if (auto it = device_hashes.find(*u.jid); it != device_hashes.end()) {
        u.device_hint.emplace(UsyncDeviceSyncHint{.ts = it->second.second, .expected_ts = std::nullopt,
                                                  .device_hash = it->second.first});
      }
    }
    q.users.push_back(std::move(u));
  }
  return q;
}

UsyncQuery lid_query(const std::vector<Jid>& jids) {
  UsyncQuery q;
  q.protocols.emplace_back(UsyncProtocol::Lid{});
  q.mode = UsyncMode::Query;
  q.context = UsyncContext::Background;
  q.users.reserve(jids.size());
  for (const Jid& jid : jids) q.users.push_back(account_user(jid));
  return q;
}

}  // namespace oriel::usync
