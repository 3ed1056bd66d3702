#include "notification/notification_branches.hpp"

#include <array>
#include <chrono>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "notification/attr_read.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel_binary/attrs.hpp"
#include "oriel_binary/int_parse.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "notification/notification_text.hpp"

namespace oriel::notification {

using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::ObservedJid;
using oriel_core::time::UtcDateTime;

namespace {

// Past this the seconds are beyond any calendar date the events carry.
constexpr std::uint64_t kMaxNotificationSecs = 185480451503999ull;
constexpr std::size_t kMaxJsonDepth = 256;

std::string display(const NodeRef& node) { return node.to_owned().debug(); }

struct KnownCollection {
  std::string_view name;
  std::string_view enum_name;
};
constexpr std::array<KnownCollection, 5> kCollections{{{"critical_block", "CriticalBlock"},
                                                        {"critical_unblock_low", "CriticalUnblockLow"},
                                                        {"regular_low", "RegularLow"},
                                                        {"regular_high", "RegularHigh"},
                                                        {"regular", "Regular"}}};

// The deepest nesting of arrays and objects in `text`, counted outside strings; stops
// counting once past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

UtcDateTime seconds_or_now(std::uint64_t secs) {
  if (secs <= kMaxNotificationSecs) {
    const auto ms = static_cast<std::int64_t>(secs) * 1000;
    if (oriel_core::time::millis_representable(ms)) return UtcDateTime(std::chrono::milliseconds(ms));
  }
  return oriel_core::time::now_utc();
}

UtcDateTime notification_timestamp(const NodeRef& node) {
  oriel_binary::AttrParserRef a(node);
  auto t = a.optional_u64("t");
  return t ? seconds_or_now(*t) : oriel_core::time::now_utc();
}

std::optional<UtcDateTime> seconds_date(std::int64_t secs) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  if (!oriel_core::time::millis_representable(secs * 1000)) return std::nullopt;
  return UtcDateTime(std::chrono::milliseconds(secs * 1000));
}

void handle_picture_notification(const events::CoreEventBus& bus, const NodeRef& node) {
  static const auto log = oriel_core::log::logger("Client/Picture");
  auto from = jid_attr(node, "from");
  if (!from) {
    log->warn("picture notification missing required 'from' attribute");
    return;
  }
  events::PictureUpdate update;
  update.timestamp = notification_timestamp(node);
  const char* verb = "removed";
  if (const auto* set = node.get_optional_child("set")) {
    auto jid = jid_attr(*set, "jid");
    if (!jid && set->get_attr("hash") != nullptr) {
      log->debug("Hash-based picture notification (no jid), using from={}", observed(*from));
    }
    update.jid = jid ? std::move(*jid) : *from;
    update.author = jid_attr(*set, "author").value_or(Jid());
    update.picture_id = text_attr(*set, "id").value_or("");
    update.removed = false;
    verb = "updated";
  } else if (const auto* del = node.get_optional_child("delete")) {
    update.jid = jid_attr(*del, "jid").value_or(*from);
    update.author = jid_attr(*del, "author").value_or(Jid());
    update.removed = true;
  } else if (const auto* children = node.children(); children && !children->empty()) {
    log->debug("Ignoring picture notification with child {} from {}", children->front().tag.view(), observed(*from));
    return;
  } else {
    update.jid = jid_attr(node, "jid").value_or(*from);
    update.author = jid_attr(node, "author").value_or(Jid());
    update.removed = true;
  }
  log->debug("Picture {}: jid={}, author={}, pic_id={}", verb, observed(update.jid), observed(update.author),
             update.picture_id);
  bus.dispatch(std::move(update));
}

void handle_status_notification(const events::CoreEventBus& bus, const NodeRef& node) {
  static const auto log = oriel_core::log::logger("Client/Status");
  auto from = jid_attr(node, "from");
  if (!from) {
    log->warn("status notification missing required 'from' attribute");
    return;
  }
  const auto timestamp = notification_timestamp(node);
  const auto* set = node.get_optional_child("set");
  if (set == nullptr) {
    log->debug("Status notification from {} without <set> child, ignoring", observed(*from));
    return;
  }
  events::UserStatusUpdate update{.jid = *from, .text = content_text(*set), .timestamp = timestamp};
  // The text itself is the contact's own and stays out of logs.
  log->debug("Status update from {} (length={})", observed(*from), update.text.size());
  bus.dispatch(std::move(update));
}

std::optional<std::string> mex_json_text(std::string_view body, std::string* error) {
  if (json_depth(body, kMaxJsonDepth) > kMaxJsonDepth) {
    *error = "nesting deeper than 256";
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(body).dump();
  } catch (const nlohmann::json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

void handle_mex_notification(const events::CoreEventBus& bus, const NodeRef& node) {
  static const auto log = oriel_core::log::logger("Client/Mex");
  const auto* update = node.get_optional_child("update");
  if (update == nullptr) {
    log->warn("mex notification missing <update> child: {}", display(node));
    return;
  }
  auto op = text_attr(*update, "op_name");
  if (!op) {
    log->warn("mex notification <update> missing op_name attribute: {}", display(node));
    return;
  }
  std::string body;
  if (const auto* bytes = update->content_bytes()) {
    body.assign(bytes->begin(), bytes->end());
  } else if (auto text = update->content_str()) {
    body.assign(*text);
  } else {
    log->warn("mex notification op={} has no JSON body", *op);
    return;
  }
  std::string error;
  auto payload = mex_json_text(body, &error);
  if (!payload) {
    log->warn("mex notification op={} JSON parse failed: {}", *op, error);
    return;
  }
  events::MexNotification event;
  event.op_name = std::move(*op);
  event.from = jid_attr(node, "from").value_or(Jid());
  event.stanza_id = text_attr(node, "id");
  event.offline = text_attr(node, "offline");
  event.payload = std::move(*payload);
  // The payload is the server's and stays out of logs.
  log->debug("mex notification received: op_name={} offline={}", event.op_name, event.offline.has_value());
  bus.dispatch(std::move(event));
}

std::vector<events::NewsletterReactionCount> parse_reaction_counts(const NodeRef& message) {
  std::vector<events::NewsletterReactionCount> out;
  const auto* reactions = message.get_optional_child("reactions");
  if (reactions == nullptr || reactions->children() == nullptr) return out;
  for (const auto& reaction : reactions->get_children_by_tag("reaction")) {
    auto code = text_attr(reaction, "code");
    if (!code || code->empty()) continue;
    std::uint64_t count = 0;
    if (auto raw = text_attr(reaction, "count")) {
      if (auto parsed = oriel_binary::parse_u64(*raw)) count = *parsed;
    }
    out.push_back(events::NewsletterReactionCount{std::move(*code), count});
  }
  return out;
}

void handle_newsletter_notification(const events::CoreEventBus& bus, events::SharedNode shared) {
  const NodeRef& node = shared->root();
  auto from = jid_attr(node, "from");
  if (!from) return;
  std::vector<events::NewsletterLiveUpdateMessage> messages;
  if (const auto* messages_node = node.get_optional_child_by_tag({"live_updates", "messages"});
      messages_node && messages_node->children()) {
    for (const auto& message : messages_node->get_children_by_tag("message")) {
      auto raw = text_attr(message, "server_id");
      if (!raw) continue;
      auto id = oriel_binary::parse_u64(*raw);
      if (!id) continue;
      messages.push_back(events::NewsletterLiveUpdateMessage{*id, parse_reaction_counts(message)});
    }
  }
  if (!messages.empty()) {
    events::NewsletterLiveUpdate update;
    update.newsletter_jid = *from;
    update.timestamp = oriel_core::time::now_utc();
    update.messages = std::move(messages);
    bus.dispatch(std::move(update));
  }
  bus.dispatch(events::Notification{std::move(shared)});
}

void handle_disappearing_mode_notification(const events::CoreEventBus& bus, const NodeRef& node) {
  static const auto log = oriel_core::log::logger("oriel::handlers::notification::groups");
  const Jid from = jid_attr(node, "from").value_or(Jid()).to_non_ad();
  const auto* child = node.get_optional_child("disappearing_mode");
  if (child == nullptr) {
    log->warn("disappearing_mode notification missing <disappearing_mode> child: {}", display(node));
    return;
  }
  std::uint32_t duration = 0;
  if (auto raw = text_attr(*child, "duration")) {
    if (auto parsed = oriel_binary::parse_unsigned_max(*raw, 0xFFFFFFFFull)) duration = static_cast<std::uint32_t>(*parsed);
  }
  std::optional<UtcDateTime> when;
  if (auto raw = text_attr(*child, "t")) {
    if (auto parsed = oriel_binary::parse_i64(*raw)) when = seconds_date(*parsed);
  }
  if (!when) {
    log->warn("disappearing_mode notification missing or invalid 't' attribute: {}", display(node));
    return;
  }
  log->debug("Disappearing mode changed for {}: duration={}s, t={}", observed(from), duration,
             fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", std::chrono::floor<std::chrono::seconds>(*when)));
  bus.dispatch(events::DisappearingModeChanged{.from = from, .duration_secs = duration, .timestamp = *when});
}

std::vector<ServerSyncCollection> parse_server_sync(const NodeRef& node) {
  static const auto log = oriel_core::log::logger("Client/AppState");
  std::vector<ServerSyncCollection> out;
  if (node.children() == nullptr) return out;
  for (const auto& child : node.get_children_by_tag("collection")) {
    auto name = text_attr(child, "name");
    oriel_binary::AttrParserRef a(child);
    const std::uint64_t version = a.optional_u64("version").value_or(0);
    log->debug("Received server_sync for collection '{}' version {}", name ? *name : std::string("<unknown>"), version);
    if (!name) continue;
    const KnownCollection* known = nullptr;
    for (const auto& k : kCollections) {
      if (k.name == *name) known = &k;
    }
    if (known == nullptr) continue;
    // One entry per collection, asking for a sync exactly when any of its entries does:
    // version 0 syncs without a version check, so it wins; otherwise the highest version
    // is behind the stored one whenever any lower one is.
    bool seen = false;
    for (auto& entry : out) {
      if (entry.name == known->name) {
        if (entry.version != 0 && (version == 0 || version > entry.version)) entry.version = version;
        seen = true;
      }
    }
    if (!seen) out.push_back(ServerSyncCollection{std::string(known->name), std::string(known->enum_name), version});
  }
  return out;
}

}  // namespace oriel::notification
