#include "tctoken/tctoken.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/int_parse.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel::tctoken {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;
using oriel_binary::Server;

std::int64_t clamp_duration(std::int64_t d) noexcept { return std::clamp<std::int64_t>(d, 1, kMaxBucketDuration); }
std::int64_t clamp_buckets(std::int64_t n) noexcept { return n < 1 ? 1 : n; }

// Bucket counts have no upper bound, so the product is formed in 128 bits and saturated:
// a huge count makes every time valid instead of wrapping around.
std::int64_t cutoff(std::int64_t d, std::int64_t n, std::int64_t now_s) noexcept {
  const __int128 first = static_cast<__int128>(now_s / d) - n + 1;
  const __int128 c = first * d;
  if (c < INT64_MIN) return INT64_MIN;
  if (c > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(c);
}

// Parses a `t` attribute; the failure's reason text as the codec words it.
std::expected<std::int64_t, std::string_view> parse_t(std::string_view text) {
  auto r = oriel_binary::parse_i64(text);
  if (!r) return std::unexpected(oriel_binary::int_error_text(r.error()));
  return *r;
}

const std::span<const std::uint8_t>* binary_content(const NodeRef& n) {
  return n.content_bytes();
}

Node bytes_node(std::string_view tag, std::span<const std::uint8_t> bytes) {
  return NodeBuilder(tag).bytes(bytes).build();
}

}  // namespace

TcTokenConfig TcTokenConfig::clamped() const noexcept {
  return TcTokenConfig{clamp_duration(duration), clamp_buckets(num_buckets), clamp_duration(duration_sender),
                       clamp_buckets(num_buckets_sender)};
}

std::int64_t now_secs() { return oriel_core::time::time_provider().now_millis() / 1000; }

std::int64_t tc_token_expiration_cutoff_at(const TcTokenConfig& config, std::int64_t now_s) noexcept {
  const TcTokenConfig c = config.clamped();
  return cutoff(c.duration, c.num_buckets, now_s);
}
std::int64_t sender_tc_token_expiration_cutoff_at(const TcTokenConfig& config, std::int64_t now_s) noexcept {
  const TcTokenConfig c = config.clamped();
  return cutoff(c.duration_sender, c.num_buckets_sender, now_s);
}
std::int64_t tc_token_expiration_cutoff_with(const TcTokenConfig& config) {
  return tc_token_expiration_cutoff_at(config, now_secs());
}
std::int64_t sender_tc_token_expiration_cutoff_with(const TcTokenConfig& config) {
  return sender_tc_token_expiration_cutoff_at(config, now_secs());
}
bool is_tc_token_expired_with_at(std::int64_t token_ts, const TcTokenConfig& config, std::int64_t now_s) noexcept {
  return token_ts < tc_token_expiration_cutoff_at(config, now_s);
}
bool is_tc_token_expired_with(std::int64_t token_ts, const TcTokenConfig& config) {
  return is_tc_token_expired_with_at(token_ts, config, now_secs());
}
bool is_sender_tc_token_expired_at(std::int64_t issued_ts, const TcTokenConfig& config, std::int64_t now_s) noexcept {
  return issued_ts < sender_tc_token_expiration_cutoff_at(config, now_s);
}
bool is_sender_tc_token_expired(std::int64_t issued_ts, const TcTokenConfig& config) {
  return is_sender_tc_token_expired_at(issued_ts, config, now_secs());
}

bool should_send_new_tc_token_with_at(std::optional<std::int64_t> issued_ts, const TcTokenConfig& config,
                                      std::int64_t now_s) noexcept {
  if (!issued_ts) return true;
  const std::int64_t ds = clamp_duration(config.duration_sender);
  return now_s / ds > *issued_ts / ds;
}

IssuePrivacyTokensSpec IssuePrivacyTokensSpec::new_(std::span<const Jid> jids) {
  return with_timestamp(jids, now_secs());
}

IssuePrivacyTokensSpec IssuePrivacyTokensSpec::with_timestamp(std::span<const Jid> jids, std::int64_t timestamp) {
  return IssuePrivacyTokensSpec{std::vector<Jid>(jids.begin(), jids.end()), timestamp};
}

request::InfoQuery IssuePrivacyTokensSpec::build_iq() const {
  std::vector<Node> tokens;
  tokens.reserve(jids.size());
  const std::string t = std::to_string(timestamp);
  for (const Jid& j : jids) {
    tokens.push_back(NodeBuilder("token").attr("jid", j).attr("t", t).attr("type", "trusted_contact").build());
  }
  std::vector<Node> children;
  children.push_back(NodeBuilder("tokens").children(std::move(tokens)).build());
  request::InfoQuery q;
  q.namespace_ = "privacy";
  q.query_type = request::InfoQueryType::Set;
  q.to = Jid("", Server::Pn);
  q.content.emplace(std::in_place_index<2>, std::move(children));
  return q;
}

std::expected<IssuePrivacyTokensResponse, TcTokenParseError> IssuePrivacyTokensSpec::parse_response(
    const NodeRef& root) const {
  IssuePrivacyTokensResponse out;
  const NodeRef* tokens = root.get_optional_child("tokens");
  if (tokens == nullptr || tokens->children() == nullptr) return out;
  for (const NodeRef& child : *tokens->children()) {
    if (child.tag.view() != "token") continue;
    const auto* jid_attr = child.get_attr("jid");
    std::optional<Jid> jid = jid_attr ? jid_attr->to_jid() : std::nullopt;
    if (!jid) return std::unexpected(TcTokenParseError("missing required attribute jid"));
    const auto* t_attr = child.get_attr("t");
    if (t_attr == nullptr) return std::unexpected(TcTokenParseError("missing required attribute t"));
    std::string scratch;
    const std::string_view t_text = t_attr->as_str(scratch);
    const auto t = parse_t(t_text);
    if (!t) return std::unexpected(TcTokenParseError(fmt::format("invalid timestamp '{}': {}", t_text, t.error())));
    const auto* content = binary_content(child);
    if (content == nullptr) {
      oriel_core::log::logger("TcToken")->warn("Token node for {} has no binary content, skipping",
                                               oriel_binary::ObservedJid{*jid}.to_string());
      continue;
    }
    out.tokens.push_back(ReceivedTcToken{std::move(*jid), *t, std::vector<std::uint8_t>(content->begin(), content->end())});
  }
  return out;
}

std::expected<std::vector<ParsedTokenData>, TcTokenParseError> parse_privacy_token_notification(
    const NodeRef& notification) {
  const NodeRef* tokens = notification.get_optional_child("tokens");
  if (tokens == nullptr) return std::unexpected(TcTokenParseError("<tokens> child not found"));
  std::vector<ParsedTokenData> out;
  if (tokens->children() == nullptr) return out;
  for (const NodeRef& child : *tokens->children()) {
    if (child.tag.view() != "token") continue;
    const auto* type = child.get_attr("type");
    std::string type_scratch;
    if (type == nullptr || type->as_str(type_scratch) != "trusted_contact") continue;
    const auto* t_attr = child.get_attr("t");
    if (t_attr == nullptr) return std::unexpected(TcTokenParseError("missing required attribute t"));
    std::string scratch;
    const std::string_view t_text = t_attr->as_str(scratch);
    const auto t = parse_t(t_text);
    if (!t) {
      return std::unexpected(TcTokenParseError(
          fmt::format("invalid timestamp '{}' in privacy_token notification: {}", t_text, t.error())));
    }
    const auto* content = binary_content(child);
    if (content == nullptr) {
      oriel_core::log::logger("TcToken")->warn("Notification token node has no binary content, skipping");
      continue;
    }
    out.push_back(ParsedTokenData{std::vector<std::uint8_t>(content->begin(), content->end()), *t});
  }
  return out;
}

std::array<std::uint8_t, 32> compute_cs_token(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  const std::span<const std::uint8_t> parts[] = {message};
  const auto mac = oriel_signal::crypto::hmac_sha256_parts(key, parts);
  std::array<std::uint8_t, 32> out{};
  std::copy(mac.begin(), mac.end(), out.begin());
  return out;
}

Node build_tc_token_node(std::span<const std::uint8_t> token) { return bytes_node("tctoken", token); }
Node build_cs_token_node(std::span<const std::uint8_t> token) { return bytes_node("cstoken", token); }

std::string_view debug_text(PrivacyTokenChoice c) noexcept {
  switch (c) {
    case PrivacyTokenChoice::TcToken: return "TcToken";
    case PrivacyTokenChoice::CsToken: return "CsToken";
    case PrivacyTokenChoice::None: break;
  }
  return "None";
}

TcTokenError TcTokenError::iq(request::IqError e) {
  std::string msg = fmt::format("Iq({})", e.debug());
  return TcTokenError(Kind::Iq, std::move(msg), std::make_shared<const request::IqError>(std::move(e)));
}

TcTokenError TcTokenError::store(oriel_core::store::StoreError e) {
  std::string msg = fmt::format("Store({})", e.message());
  return TcTokenError(Kind::Store, std::move(msg), std::make_shared<const oriel_core::store::StoreError>(std::move(e)));
}

std::string tc_token_key(const Jid& jid, std::optional<std::string_view> known_lid_user) {
  if (jid.server == Server::Lid) return std::string(jid.user_view());
  if (known_lid_user) return std::string(*known_lid_user);
  return std::string(jid.user_view());
}

Jid tc_token_issuance_jid(const Jid& jid, bool issue_to_lid, std::optional<std::string_view> lid_user_for_pn,
                          std::optional<std::string_view> pn_for_lid) {
  const bool is_lid = jid.server == Server::Lid;
  if (issue_to_lid && !is_lid && lid_user_for_pn) return Jid(*lid_user_for_pn, Server::Lid);
  if (!issue_to_lid && is_lid && pn_for_lid) return Jid(*pn_for_lid, Server::Pn);
  return jid.to_non_ad();
}

bool tc_token_skips_recipient(const Jid& recipient, bool is_own_jid) noexcept {
  return is_own_jid || recipient.is_bot() || recipient.is_status_broadcast();
}

TcTokenDecision decide_privacy_token(const TcTokenInputs& in) {
  TcTokenDecision d;
  const std::optional<std::int64_t> issued = in.row ? in.row->sender_timestamp : std::nullopt;
  d.issue_after_send = should_send_new_tc_token_with_at(issued, in.config, in.now_s);
  const bool usable_tc = in.row != nullptr && !in.row->token.empty() &&
                         !is_tc_token_expired_with_at(in.row->token_timestamp, in.config, in.now_s);
  const bool salt_counts = in.nct_salt.has_value() && in.lid_user.has_value();
  if (usable_tc && in.send_tc_token_flag) {
    d.choice = PrivacyTokenChoice::TcToken;
    d.node = build_tc_token_node(in.row->token);
  } else if (salt_counts && in.send_cs_token_flag) {
    d.choice = PrivacyTokenChoice::CsToken;
    const std::string lid_text = Jid(*in.lid_user, Server::Lid).to_string();
    const auto cs = compute_cs_token(
        *in.nct_salt, std::span(reinterpret_cast<const std::uint8_t*>(lid_text.data()), lid_text.size()));
    d.node = build_cs_token_node(cs);
  }
  return d;
}

std::optional<std::int64_t> tc_token_reissue_timestamp(const store::TcTokenEntry* row, const TcTokenConfig& config,
                                                       std::int64_t now_s) noexcept {
  if (row == nullptr || !row->sender_timestamp) return std::nullopt;
  if (is_sender_tc_token_expired_at(*row->sender_timestamp, config, now_s)) return std::nullopt;
  return row->sender_timestamp;
}

std::vector<std::pair<std::string, store::TcTokenEntry>> reissued_tc_token_rows(
    std::span<const ReceivedTcToken> tokens, std::int64_t sender_timestamp) {
  std::vector<std::pair<std::string, store::TcTokenEntry>> rows;
  for (const ReceivedTcToken& t : tokens) {
    if (t.token.empty()) continue;
    rows.emplace_back(std::string(t.jid.user_view()), store::TcTokenEntry{t.token, t.timestamp, sender_timestamp});
  }
  return rows;
}

}  // namespace oriel::tctoken
