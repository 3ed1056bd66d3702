#include "media/media_conn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::media {

using oriel_binary::AttrParserRef;
using oriel_binary::NodeRef;

namespace {

// The tags of `node`'s child elements, in order (none when it has no children).
std::vector<std::string> child_tags(const NodeRef* node) {
  std::vector<std::string> tags;
  if (node == nullptr || node->children() == nullptr) return tags;
  for (const NodeRef& child : *node->children()) tags.emplace_back(child.tag.view());
  return tags;
}

}  // namespace

std::expected<MediaConnHostExtended, oriel_core::Error> MediaConnHostExtended::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "host") {
    return std::unexpected(oriel_core::Error(fmt::format("expected <host>, got <{}>", node.tag.view())));
  }
  AttrParserRef attrs(node);
  auto hostname = attrs.optional_string("hostname");
  if (!hostname) return std::unexpected(oriel_core::Error("missing hostname attribute"));
  MediaConnHostExtended host;
  host.hostname = std::move(*hostname);
  auto type = attrs.optional_string("type");
  if (!type || *type == "primary") {
    host.host_type = MediaConnHostType::Primary();
  } else if (*type == "fallback") {
    host.host_type = MediaConnHostType::Fallback();
  } else {
    host.host_type = MediaConnHostType::Other(std::move(*type));
  }
  host.fallback_hostname = attrs.optional_string("fallback_hostname");
  host.ip4 = attrs.optional_string("ip4");
  host.ip6 = attrs.optional_string("ip6");
  host.fallback_ip4 = attrs.optional_string("fallback_ip4");
  host.fallback_ip6 = attrs.optional_string("fallback_ip6");
  host.upload = node.get_optional_child("upload") != nullptr;
  const NodeRef* download = node.get_optional_child("download");
  host.download = download != nullptr;
  host.download_tags = child_tags(download);
  host.download_buckets = child_tags(node.get_optional_child("download_buckets"));
  return host;
}

request::InfoQuery MediaConnSpec::build_iq() const {
  std::vector<oriel_binary::Node> children;
  children.push_back(oriel_binary::NodeBuilder("media_conn").build());
  request::InfoQuery q;
  q.namespace_ = "w:m";
  q.query_type = request::InfoQueryType::Set;
  q.to = oriel_binary::Jid("", oriel_binary::Server::Pn);
  q.content.emplace(std::in_place_index<2>, std::move(children));
  return q;
}

std::expected<MediaConnResponse, oriel_core::Error> MediaConnSpec::parse_response(const NodeRef& root) const {
  const NodeRef* conn = root.get_optional_child("media_conn");
  if (conn == nullptr) return std::unexpected(oriel_core::Error("Missing media_conn node in response"));
  AttrParserRef attrs(*conn);
  auto auth = attrs.optional_string("auth");
  if (!auth) return std::unexpected(oriel_core::Error("Missing 'auth' attribute in media_conn response"));
  MediaConnResponse out;
  out.auth = std::move(*auth);
  // Unreadable numbers are recorded by the reader and never reported: they count as absent.
  out.ttl = attrs.optional_u64("ttl").value_or(0);
  out.auth_ttl = attrs.optional_u64("auth_ttl");
  out.max_buckets = attrs.optional_u64("max_buckets");
  if (const auto* children = conn->children()) {
    for (const NodeRef& child : *children) {
      if (child.tag.view() != "host") continue;
      auto host = MediaConnHostExtended::try_from_node_ref(child);
      if (!host) continue;
      out.hosts.push_back({std::move(host->hostname), std::move(host->fallback_hostname), std::move(host->host_type)});
    }
  }
  std::stable_sort(out.hosts.begin(), out.hosts.end(), [](const MediaConnHost& a, const MediaConnHost& b) {
    auto key = [](const MediaConnHost& h) -> std::int32_t {
      return h.host_type.kind == MediaConnHostType::Kind::Primary ? 0 : 1;
    };
    return key(a) < key(b);
  });
  return out;
}

MediaConn MediaConn::from_response(MediaConnResponse response, oriel_core::time::Instant fetched_at) {
  return MediaConn{response.auth_ttl, std::move(response.auth), std::move(response.hosts), response.ttl, fetched_at};
}

std::uint64_t MediaConn::lifetime_secs() const { return auth_ttl ? std::min(ttl, *auth_ttl) : ttl; }

bool MediaConn::is_expired(oriel_core::time::Instant now) const {
  const unsigned __int128 elapsed = now.saturating_nanos_since(fetched_at);
  return elapsed > static_cast<unsigned __int128>(lifetime_secs()) * 1'000'000'000u;
}

}  // namespace oriel::media
