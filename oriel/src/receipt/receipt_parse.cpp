#include "receipt/receipt_parse.hpp"

#include <limits>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/int_parse.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::receipt {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using oriel_core::time::UtcDateTime;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = oriel_core::log::logger("oriel::receipt");
  return logger;
}

// Seconds as a date-time when they fall on a representable date.
std::optional<UtcDateTime> seconds_to_time(std::uint64_t secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (secs > kMax) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(secs) * 1000;
  if (!oriel_core::time::millis_representable(ms)) return std::nullopt;
  return UtcDateTime(std::chrono::milliseconds(ms));
}

std::optional<std::uint64_t> parse_unsigned(const NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (v == nullptr || v->str() == nullptr) return std::nullopt;
  auto n = oriel_binary::parse_u64(v->str()->view());
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string> attr_text(const NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (v == nullptr) return std::nullopt;
  return v->to_string();
}

}  // namespace

std::vector<Node> build_receipt_item_nodes(std::span<const std::string> ids) {
  std::vector<Node> out;
  if (ids.empty()) return out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(oriel_binary::NodeBuilder("item").attr("id", id).build());
  return out;
}

std::vector<std::string> collect_receipt_item_ids(std::span<const NodeRef> children, std::string_view attribute) {
  std::vector<std::string> out;
  for (const auto& child : children) {
    if (child.tag.view() != "item") continue;
    const auto* v = child.get_attr(attribute);
    if (v == nullptr) continue;
    out.push_back(v->to_string());
  }
  return out;
}

std::vector<std::string> collect_simple_message_ids(const NodeRef& node, std::string_view id, bool by_server_id) {
  std::vector<std::string> ids;
  if (const auto* list = node.get_optional_child("list")) {
    if (const auto* children = list->children()) {
      ids = collect_receipt_item_ids(std::span<const NodeRef>(children->data(), children->size()),
                                     by_server_id ? "server_id" : "id");
    }
  }
  if (!by_server_id) ids.emplace_back(id);
  return ids;
}

ReceiptType downgrade_for_feature_incapable(const NodeRef& node, ReceiptType receipt_type) {
  if (receipt_type.value != ReceiptType::Delivered) return receipt_type;
  const auto* error = node.get_optional_child("error");
  if (error == nullptr) return receipt_type;
  const auto reason = attr_text(*error, "reason");
  const auto type = attr_text(*error, "type");
  if (reason == "lid" && type == "feature-incapable") return ReceiptType{ReceiptType::Sent, {}};
  return receipt_type;
}

ParsedParticipants parse_participants(const NodeRef& participants) {
  ParsedParticipants out;
  out.message_id = attr_text(participants, "message_id");
  out.key = attr_text(participants, "key");
  const auto* children = participants.children();
  if (children == nullptr) return out;
  for (const auto& child : *children) {
    if (child.tag.view() != "user") continue;
    AttrParserRef attrs(child);
    auto jid = attrs.optional_jid("jid");
    if (!jid) continue;
    ReceiptUser user;
    user.jid = std::move(*jid);
    user.timestamp = parse_unsigned(child, "t");
    user.receipt_type = attr_text(child, "type");
    user.participant_pn = attrs.optional_jid("participant_pn");
    user.participant_username = attr_text(child, "participant_username");
    out.users.push_back(std::move(user));
  }
  return out;
}

ReceiptReading read_receipt_stanza(const NodeRef& node, UtcDateTime now) {
  ReceiptReading reading;
  AttrParserRef attrs(node);
  Jid from = attrs.jid("from");
  const auto id = attr_text(node, "id");
  const auto type_text = attr_text(node, "type");
  auto participant = attrs.optional_jid("participant");
  auto participant_pn = attrs.optional_jid("participant_pn");
  const bool offline = node.get_attr("offline") != nullptr;
  if (!id) {
    log()->warn("Receipt stanza missing required 'id' attribute");
    return reading;
  }
  UtcDateTime timestamp = now;
  if (auto t = parse_unsigned(node, "t")) {
    if (auto at = seconds_to_time(*t)) timestamp = *at;
  }
  const ReceiptType type =
      downgrade_for_feature_incapable(node, ReceiptType::parse(type_text ? *type_text : std::string_view("delivery")));
  const bool is_view = type_text == "view";
  Jid sender = (from.server == Server::Group && participant) ? *participant : from;

  auto make = [&](std::vector<std::string> ids, ReceiptType t, Jid who, std::optional<Jid> alt, UtcDateTime at) {
    events::Receipt r;
    r.message_ids = std::move(ids);
    r.receipt_type = std::move(t);
    r.source.chat = from;
    r.source.sender = std::move(who);
    r.source.sender_alt = std::move(alt);
    r.timestamp = at;
    r.offline = offline;
    return r;
  };

  if (const auto* participants = node.get_optional_child("participants")) {
    ParsedParticipants parsed = parse_participants(*participants);
    const std::string& one_id = parsed.message_id ? *parsed.message_id : parsed.key ? *parsed.key : *id;
    if (log()->should_log(spdlog::level::debug)) {
      log()->debug("Aggregated receipt from {}: stanza={} message_id={} key={} users={}",
                   oriel_binary::ObservedJid{from}.to_string(), *id, parsed.message_id.value_or("None"),
                   parsed.key.value_or("None"), parsed.users.size());
    }
    reading.outcome = ReceiptReading::Outcome::Events;
    reading.events.reserve(parsed.users.size());
    for (auto& user : parsed.users) {
      ReceiptType user_type =
          user.receipt_type ? downgrade_for_feature_incapable(node, ReceiptType::parse(*user.receipt_type)) : type;
      UtcDateTime at = timestamp;
      if (user.timestamp) {
        if (auto t = seconds_to_time(*user.timestamp)) at = *t;
      }
      reading.events.push_back(
          make({one_id}, std::move(user_type), std::move(user.jid), std::move(user.participant_pn), at));
    }
    return reading;
  }

  auto ids = collect_simple_message_ids(node, *id, is_view);
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("Received receipt type '{}' for {} message(s) from {}", type.debug(), ids.size(),
                 oriel_binary::ObservedJid{from}.to_string());
  }
  if (type.value == ReceiptType::EncRekeyRetry && log()->should_log(spdlog::level::debug)) {
    if (const auto* rekey = node.get_optional_child("enc_rekey")) {
      auto count = parse_unsigned(*rekey, "count");
      // The creator is a contact: shown in its log-safe form.
      auto creator = AttrParserRef(*rekey).optional_jid("call-creator");
      log()->debug(
          "Received enc_rekey_retry receipt for call-id={} from {} (call-creator={}, count={}). VoIP not "
          "implemented, forwarding as event.",
          attr_text(*rekey, "call-id").value_or(""), oriel_binary::ObservedJid{from}.to_string(),
          creator ? oriel_binary::ObservedJid{*creator}.to_string() : std::string(), count && *count <= 255 ? *count : 1);
    }
  }
  reading.outcome =
      type.value == ReceiptType::Retry ? ReceiptReading::Outcome::Retry : ReceiptReading::Outcome::Events;
  reading.events.push_back(make(std::move(ids), type, std::move(sender), std::move(participant_pn), timestamp));
  return reading;
}

}  // namespace oriel::receipt
