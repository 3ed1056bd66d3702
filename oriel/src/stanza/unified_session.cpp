#include "stanza/unified_session.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/parse_int.hpp"
#include "oriel_core/time.hpp"

namespace oriel::stanza {

namespace {

constexpr std::int64_t kThreeDaysMs = 259'200'000;
constexpr std::int64_t kWeekMs = 604'800'000;

// The node's "t" as a positive number of seconds.
std::optional<std::int64_t> server_time(const oriel_binary::NodeRef& node) {
  const auto* v = node.get_attr("t");
  if (v == nullptr) return std::nullopt;
  std::string scratch;
  auto t = oriel_core::text::parse_int<std::int64_t>(v->as_str(scratch));
  if (!t || *t < 1) return std::nullopt;
  return *t;
}

// (t - local_secs) * 1000, or none when it does not fit.
std::optional<std::int64_t> offset_of(std::int64_t t, std::int64_t local_ms) {
  std::int64_t diff = 0;
  std::int64_t ms = 0;
  if (__builtin_sub_overflow(t, local_ms / 1000, &diff) || __builtin_mul_overflow(diff, 1000, &ms)) return std::nullopt;
  return ms;
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

void UnifiedSessionManager::update_server_time_offset(const oriel_binary::NodeRef& node) {
  auto t = server_time(node);
  if (!t) return;
  auto offset = offset_of(*t, oriel_core::time::time_provider().now_millis());
  if (!offset) return;
  offset_ms_.store(*offset, std::memory_order_relaxed);
  oriel_core::log::logger("UnifiedSession")->debug("Server time offset: {}ms", *offset);
}

void UnifiedSessionManager::update_server_time_offset_with_rtt(const oriel_binary::NodeRef& node,
                                                               std::int64_t sent_at_ms, std::int64_t rtt_ms) {
  auto t = server_time(node);
  if (!t) return;
  auto offset = offset_of(*t, wrapping_add(sent_at_ms, rtt_ms / 2));
  if (!offset) return;
  offset_ms_.store(*offset, std::memory_order_relaxed);
  oriel_core::log::logger("UnifiedSession")->debug("Server time offset: {}ms (RTT: {}ms)", *offset, rtt_ms);
}

std::string UnifiedSession::calculate_id(std::int64_t offset_ms) {
  const std::int64_t now = oriel_core::time::time_provider().now_millis();
  const std::int64_t x = wrapping_add(wrapping_add(now, offset_ms), kThreeDaysMs) % kWeekMs;
  return fmt::format("{}", x);
}

oriel_binary::Node IbStanza::into_node() && {
  auto child = oriel_binary::NodeBuilder("unified_session").attr("id", std::string_view(unified_session_id)).build();
  return oriel_binary::NodeBuilder("ib").children(std::vector<oriel_binary::Node>{std::move(child)}).build();
}

}  // namespace oriel::stanza
