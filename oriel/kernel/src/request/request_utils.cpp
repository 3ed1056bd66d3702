#include "oriel/request/request_utils.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/servers.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::request {

using oriel_binary::Node;
using oriel_binary::NodeRef;

namespace {

constexpr std::string_view kRequestTarget = "oriel_core::request";

std::atomic<bool> g_dropped_detail_warned{false};

}  // namespace

std::string_view to_string(InfoQueryType t) noexcept { return t == InfoQueryType::Get ? "get" : "set"; }

std::string RequestUtils::random_prefix() {
  std::array<std::uint8_t, 2> b{};
  oriel_signal::crypto::random_bytes(b);
  return fmt::format("{}.{}", b[0], b[1]);
}

std::string RequestUtils::generate_request_id() const {
  const std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed);
  std::string id;
  id.reserve(prefix_.size() + 21);
  id.append(prefix_);
  id.push_back('-');
  fmt::format_to(std::back_inserter(id), "{}", n);
  return id;
}

Node RequestUtils::build_iq_node(InfoQuery query, std::optional<std::string> id) const {
  std::string the_id = id ? std::move(*id) : generate_request_id();
  auto b = oriel_binary::NodeBuilder("iq")
               .attr("id", std::move(the_id))
               .attr("xmlns", query.namespace_)
               .attr("type", to_string(query.query_type))
               .attr("to", std::move(query.to));
  if (query.target && !query.target->user.empty()) b = std::move(b).attr("target", std::move(*query.target));
  return std::move(b).apply_content(std::move(query.content)).build();
}

std::expected<void, IqError> RequestUtils::parse_iq_response(const NodeRef& response) {
  const std::string_view tag = response.tag.view();
  if (tag == "stream:error" || tag == "xmlstreamend") return std::unexpected(IqError::disconnected(response.to_owned()));

  // Read in place: a result (the answer of almost every IQ) copies nothing.
  const auto* type_value = response.get_attr("type");
  std::string scratch;
  const std::string_view type = type_value ? type_value->as_str(scratch) : std::string_view();
  if (type_value && type == "result") return {};
  if (type_value && type == "error") {
    const NodeRef* child = response.get_optional_child("error");
    if (child == nullptr) return std::unexpected(IqError::server_error(0, "Malformed error response", std::nullopt, std::nullopt));
    oriel_binary::AttrParserRef attrs(*child);
    const std::uint64_t raw_code = attrs.optional_u64("code").value_or(0);
    const auto code = static_cast<std::uint16_t>(raw_code & 0xFFFF);
    std::string text = attrs.optional_string("text").value_or(std::string());
    std::optional<std::string> error_type = attrs.optional_string("type");
    std::optional<std::uint32_t> backoff;
    if (auto b = attrs.optional_u64("backoff"); b && *b <= std::numeric_limits<std::uint32_t>::max()) {
      backoff = static_cast<std::uint32_t>(*b);
    }
    warn_on_dropped_error_detail(*child);
    return std::unexpected(IqError::server_error(code, std::move(text), std::move(error_type), backoff));
  }
  std::optional<std::string> shown;
  if (type_value) shown.emplace(type);
  return std::unexpected(IqError::unexpected_response_type(std::move(shown)));
}

std::string RequestUtils::message_id_now(const std::optional<oriel_binary::Jid>& own) {
  const std::int64_t secs = oriel_core::time::now_secs();
  return message_id_at(own, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

std::string RequestUtils::message_id_at(const std::optional<oriel_binary::Jid>& own, std::uint64_t timestamp_secs) {
  std::vector<std::uint8_t> input;
  input.reserve(8 + (own ? own->user.view().size() + 1 + oriel_binary::servers::LEGACY_USER_SERVER.size() : 0) + 16);
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(timestamp_secs >> shift));
  if (own) {
    const std::string_view user = own->user.view();
    input.insert(input.end(), user.begin(), user.end());
    input.push_back('@');
    const std::string_view legacy = oriel_binary::server_text(oriel_binary::Server::Legacy);
    input.insert(input.end(), legacy.begin(), legacy.end());
  }
  std::array<std::uint8_t, 16> random{};
  oriel_signal::crypto::random_bytes(random);
  input.insert(input.end(), random.begin(), random.end());
  const auto digest = oriel_signal::crypto::sha256(input);
  return "3EB0" + oriel_core::text::hex_upper(std::span<const std::uint8_t>(digest.data(), 9));
}

DroppedErrorDetail dropped_error_detail(const NodeRef& error_child) {
  DroppedErrorDetail d;
  for (const auto& a : error_child.attrs) {
    const std::string_view k = a.key.view();
    if (k != "code" && k != "text" && k != "type" && k != "backoff") d.attributes.emplace_back(k);
  }
  if (const auto* kids = error_child.children()) {
    for (const NodeRef& c : *kids) d.children.emplace_back(c.tag.view());
  }
  if (const auto* bytes = error_child.content_bytes(); bytes && !bytes->empty()) {
    d.payload = "bytes";
  } else if (auto s = error_child.content_str(); s && !s->empty()) {
    d.payload = "text";
  }
  return d;
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += oriel_core::text::debug_str(names[i]);
  }
  out += "]";
  return out;
}

}  // namespace

void warn_on_dropped_error_detail(const NodeRef& error_child) {
  if (g_dropped_detail_warned.load(std::memory_order_relaxed)) return;
  auto log = oriel_core::log::logger(std::string(kRequestTarget));
  if (!log->should_log(spdlog::level::warn)) return;
  DroppedErrorDetail d = dropped_error_detail(error_child);
  if (d.empty()) return;
  if (g_dropped_detail_warned.exchange(true, std::memory_order_acq_rel)) return;
  log->warn(
      "IQ error carries detail this parser drops: attributes={} children={} payload={}. Names only, no values, "
      "since a value can hold a JID. Reported once per process.",
      quoted_list(d.attributes), quoted_list(d.children), oriel_core::text::debug_option(d.payload));
}

bool dropped_error_detail_warned() noexcept { return g_dropped_detail_warned.load(std::memory_order_relaxed); }

namespace node {

std::optional<std::string> optional_attr(const NodeRef& n, std::string_view key) {
  oriel_binary::AttrParserRef attrs(n);
  return attrs.optional_string(key);
}

std::expected<std::string, oriel_core::Error> required_attr(const NodeRef& n, std::string_view key) {
  if (const auto* v = n.get_attr(key)) return v->to_string();
  return std::unexpected(oriel_core::Error(fmt::format("missing required attribute {}", key)));
}

}  // namespace node

}  // namespace oriel::request
