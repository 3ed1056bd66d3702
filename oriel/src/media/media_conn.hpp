#pragma once

// The media connection: the "w:m" exchange that names the media hosts and grants the
// download authorisation, its reading, and the connection as the client caches it with its
// lifetime rule. Pure types and functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/time.hpp"

namespace oriel::media {

// A host's `type`: absent or "primary" is Primary, "fallback" Fallback, any other text
// (the empty text included) Other with that text.
struct MediaConnHostType {
  enum class Kind : std::uint8_t { Primary, Fallback, Other };
  Kind kind = Kind::Primary;
  std::string other;

  static MediaConnHostType Primary() { return {}; }
  static MediaConnHostType Fallback() { return {Kind::Fallback, {}}; }
  static MediaConnHostType Other(std::string text) { return {Kind::Other, std::move(text)}; }
  friend bool operator==(const MediaConnHostType&, const MediaConnHostType&) = default;
};

// One usable host.
struct MediaConnHost {
  std::string hostname;
  std::optional<std::string> fallback_hostname;
  MediaConnHostType host_type;
  friend bool operator==(const MediaConnHost&, const MediaConnHost&) = default;
};

// The full reading of one `host` element; the query keeps only three of its fields.
struct MediaConnHostExtended {
  std::string hostname;
  MediaConnHostType host_type;
  std::optional<std::string> fallback_hostname;
  std::optional<std::string> ip4;
  std::optional<std::string> ip6;
  std::optional<std::string> fallback_ip4;
  std::optional<std::string> fallback_ip6;
  bool upload = false;
  bool download = false;
  std::vector<std::string> download_tags;
  std::vector<std::string> download_buckets;

  // "expected <host>, got <{tag}>" for another element; "missing hostname attribute".
  static std::expected<MediaConnHostExtended, oriel_core::Error> try_from_node_ref(const oriel_binary::NodeRef& node);
};

// The answer: `auth` is the download authorisation (a secret: never logged); `ttl` and
// `auth_ttl` are lifetimes in seconds; hosts come primary first.
struct MediaConnResponse {
  std::string auth;
  std::uint64_t ttl = 0;
  std::optional<std::uint64_t> auth_ttl;
  std::optional<std::uint64_t> max_buckets;
  std::vector<MediaConnHost> hosts;
};

// set "w:m" to the bare user server with one empty `media_conn` child.
struct MediaConnSpec {
  using Response = MediaConnResponse;
  request::InfoQuery build_iq() const;
  // "Missing media_conn node in response", "Missing 'auth' attribute in media_conn
  // response"; unreadable hosts are skipped, unreadable numbers count as absent (ttl 0).
  std::expected<MediaConnResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& root) const;
};

// One media connection as the client keeps it.
struct MediaConn {
  std::optional<std::uint64_t> auth_ttl;
  std::string auth;
  std::vector<MediaConnHost> hosts;
  std::uint64_t ttl = 0;
  oriel_core::time::Instant fetched_at;

  static MediaConn from_response(MediaConnResponse response, oriel_core::time::Instant fetched_at);
  // The smaller of `ttl` and `auth_ttl` (when present), in seconds.
  std::uint64_t lifetime_secs() const;
  // Whether more than the lifetime has passed since `fetched_at` (a clock reading earlier
  // than `fetched_at` counts as no time); exactly the lifetime is still valid.
  bool is_expired(oriel_core::time::Instant now) const;
};

}  // namespace oriel::media
