#include "oriel/message/classify.hpp"

#include "oriel_proto/message.pb.hpp"

#include <limits>
#include <utility>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/parse_message_info.hpp"
#include "message/message_log.hpp"

namespace oriel::message {
namespace {

using oriel_binary::AttrParserRef;
using oriel_binary::ObservedJid;
using oriel_binary::Server;
using InfoPtr = std::shared_ptr<const MessageInfo>;

constexpr std::uint8_t kMaxRetryCount = 5;

const std::shared_ptr<spdlog::logger>& special_log() {
  static const auto l = oriel_core::log::logger("oriel::message::special");
  return l;
}

std::string raw_attr(const NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  return v ? v->to_string() : std::string("<absent>");
}

bool is_pn_kind(Server s) { return s == Server::Pn || s == Server::Hosted; }
bool is_lid_kind(Server s) { return s == Server::Lid || s == Server::HostedLid; }

// Newsletters carry plaintext: decoded and dispatched, never decrypted or acknowledged here.
boost::asio::awaitable<void> newsletter_path(std::shared_ptr<ClassifyHost> host, std::shared_ptr<const OwnedNodeRef> stanza,
                                             InfoPtr info) {
  const NodeRef& node = stanza->root();
  const NodeRef* plain = node.get_optional_child("plaintext");
  if (!plain) {
    special_log()->warn("[msg:{}] Received newsletter message without <plaintext> child: {}", info->id, node.tag.view());
    co_return;
  }
  const auto* bytes = plain->content_bytes();
  if (!bytes) {
    special_log()->debug("[msg:{}] Newsletter <plaintext> node from {} had no content bytes; skipping decode", info->id,
                         ObservedJid{info->source.chat}.to_string());
    co_return;
  }
  auto decoded = oriel_core::codec::message_decode(*bytes);
  if (!decoded) {
    special_log()->warn("[msg:{}] Failed to decode newsletter plaintext: {}", info->id, decoded.error().message());
    co_return;
  }
  special_log()->info("[msg:{}] Received newsletter plaintext message from {}", info->id,
                      ObservedJid{info->source.chat}.to_string());
  co_await host->dispatch_parsed_message(std::move(*decoded), info);
}

// The pair a stanza reveals: its sender and the alternate address of the other kind. An
// alternate naming no user (a bare server address, or the own number not known yet when
// the sender is this account's LID) reveals nothing.
std::optional<LearnedLidPn> revealed_pair(const MessageInfo& info) {
  const auto& src = info.source;
  if (!src.sender_alt) return std::nullopt;
  const Jid& alt = *src.sender_alt;
  if (src.sender.user_view().empty() || alt.user_view().empty()) return std::nullopt;
  if (is_lid_kind(src.sender.server) && is_pn_kind(alt.server)) {
    return LearnedLidPn{std::string(src.sender.user_view()), std::string(alt.user_view()), LidLearningSource::PeerLidMessage};
  }
  if (is_pn_kind(src.sender.server) && is_lid_kind(alt.server)) {
    return LearnedLidPn{std::string(alt.user_view()), std::string(src.sender.user_view()), LidLearningSource::PeerPnMessage};
  }
  return std::nullopt;
}

// The placeholder task: asks the phone unless futile, then acknowledges (never for status).
boost::asio::awaitable<void> unavailable_task(std::shared_ptr<ClassifyHost> host, InfoPtr info, bool unrecoverable,
                                              bool status) {
  bool ack = unrecoverable;
  if (!unrecoverable) ack = co_await host->run_pdo_request(info);
  if (ack && !status) co_await host->send_transport_ack(info);
}

boost::asio::awaitable<void> no_ciphertext_path(std::shared_ptr<ClassifyHost> host, const NodeRef& node, InfoPtr info,
                                                const NodeRef* unavailable) {
  if (!unavailable) {
    receive_log()->warn("[msg:{}] Received non-newsletter message without <enc> child: {}", info->id, node.tag.view());
    co_return;
  }
  UnavailableType type = UnavailableType::Unknown;
  AttrParserRef attrs(*unavailable);
  if (node.get_optional_child("bot")) {
    type = UnavailableType::Bot;
  } else if (attrs.optional_bool("hosted")) {
    type = UnavailableType::Hosted;
  } else if (attrs.optional_str_view("type") == std::optional<std::string_view>("view_once")) {
    type = UnavailableType::ViewOnce;
  }
  const bool unrecoverable = type != UnavailableType::Unknown;
  if (unrecoverable) {
    receive_log()->info(
        "[msg:{}] Message has unrecoverable <unavailable> child (type: {}); skipping futile PDO placeholder-resend and "
        "acking directly",
        info->id, unavailable_type_name(type));
  } else {
    receive_log()->info("[msg:{}] Message has <unavailable> child (type: {}), requesting from phone via PDO", info->id,
                        unavailable_type_name(type));
  }
  co_await host->dispatch_undecryptable_event(info, type, true, false);
  auto task = unavailable_task(host, info, unrecoverable, info->source.chat.is_status_broadcast());
  host->flush_scope_spawn(std::move(task));
}

}  // namespace

std::optional<EncType> enc_type_from_text(std::string_view text) noexcept {
  if (text == "pkmsg") return EncType::Pkmsg;
  if (text == "msg") return EncType::Msg;
  if (text == "skmsg") return EncType::Skmsg;
  if (text == "msmsg") return EncType::Msmsg;
  return std::nullopt;
}

std::string_view enc_type_text(EncType t) noexcept {
  switch (t) {
    case EncType::Pkmsg: return "pkmsg";
    case EncType::Msg: return "msg";
    case EncType::Skmsg: return "skmsg";
    case EncType::Msmsg: return "msmsg";
  }
  return "unknown";
}

std::string_view unavailable_type_name(UnavailableType t) noexcept {
  switch (t) {
    case UnavailableType::Unknown: return "Unknown";
    case UnavailableType::ViewOnce: return "ViewOnce";
    case UnavailableType::Hosted: return "Hosted";
    case UnavailableType::Bot: return "Bot";
  }
  return "Unknown";
}

std::optional<EncPayload> EncPayload::from_owned_node(const OwnedNodeRef& owner, const NodeRef& enc) {
  const auto* bytes = enc.content_bytes();
  if (!bytes) return std::nullopt;
  AttrParserRef attrs(enc);
  auto type_text = attrs.optional_str_view("type");
  if (!type_text) return std::nullopt;
  auto type = enc_type_from_text(*type_text);
  if (!type) return std::nullopt;
  EncPayload p;
  p.ciphertext = owner.slice_bytes(*bytes);
  p.type = *type;
  if (auto v = attrs.optional_u64("v")) p.version = static_cast<std::uint8_t>(*v);
  return p;
}

std::vector<const NodeRef*> message_enc_nodes_for_device(const NodeRef& node, const std::optional<Jid>& own) {
  std::vector<const NodeRef*> out;
  for (const NodeRef& enc : node.get_children_by_tag("enc")) out.push_back(&enc);
  const NodeRef* participants = node.get_optional_child("participants");
  if (!participants || !own) return out;
  for (const NodeRef& to : participants->get_children_by_tag("to")) {
    const auto* v = to.get_attr("jid");
    if (!v) continue;
    auto jid = v->to_jid();
    if (!jid || !receive::same_device_address(*jid, *own)) continue;
    for (const NodeRef& enc : to.get_children_by_tag("enc")) out.push_back(&enc);
  }
  return out;
}

namespace receive {

void push_enc_payload(std::vector<EncPayload>& list, std::size_t hint, EncPayload payload) {
  if (list.capacity() == 0) list.reserve(hint);
  list.push_back(std::move(payload));
}

std::optional<std::uint8_t> parse_enc_count(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<std::uint8_t>(value < kMaxRetryCount ? value : kMaxRetryCount);
}

bool same_device_address(const Jid& a, const Jid& b) noexcept {
  if (a.user != b.user || a.server != b.server || a.device != b.device || a.integrator != b.integrator) return false;
  return oriel_binary::is_agentless(a.server) || a.agent == b.agent;
}

}  // namespace receive

boost::asio::awaitable<std::optional<ClassifiedMessage>> classify_incoming_message(
    std::shared_ptr<ClassifyHost> host, std::shared_ptr<const OwnedNodeRef> stanza) {
  const NodeRef& node = stanza->root();
  const auto own = host->own_addresses();

  auto parsed = oriel_core::messages::parse_message_info(node, own.pn.value_or(Jid()), own.lid);
  if (!parsed) {
    receive_log()->warn("Failed to parse message info (id={}, from={}): {}", raw_attr(node, "id"), raw_attr(node, "from"),
                        parsed.error().chain_text());
    host->spawn_parsing_error_nack(stanza);
    co_return std::nullopt;
  }
  InfoPtr info = std::make_shared<const MessageInfo>(std::move(*parsed));

  if (info->source.chat.server == Server::Newsletter) {
    co_await newsletter_path(host, stanza, info);
    co_return std::nullopt;
  }

  if (auto pair = revealed_pair(*info)) co_await host->learn_lid_pn(std::move(*pair), info->is_offline);

  Jid sender = info->source.sender;
  if (is_pn_kind(sender.server)) {
    if (auto lid = co_await host->current_lid(std::string(sender.user_view()))) {
      sender.user = oriel_binary::CompactString(std::string_view(*lid));
      sender.server = sender.server == Server::Hosted ? Server::HostedLid : Server::Lid;
    }
  }

  const NodeRef* unavailable = node.get_optional_child("unavailable");
  std::optional<Jid> own_for_list;
  if (node.get_optional_child("participants")) own_for_list = own.pn;
  const auto enc_nodes = message_enc_nodes_for_device(node, own_for_list);
  if (enc_nodes.empty()) {
    co_await no_ciphertext_path(host, node, info, unavailable);
    co_return std::nullopt;
  }

  ClassifiedMessage out;
  bool unrecognised = false;
  bool custom_handled = false;
  const std::size_t hint = enc_nodes.size();
  for (const NodeRef* enc : enc_nodes) {
    AttrParserRef attrs(*enc);
    if (auto count = attrs.optional_str_view("count")) {
      if (auto c = receive::parse_enc_count(*count); c && *c > out.sender_retry_count) out.sender_retry_count = *c;
    }
    if (attrs.optional_str_view("decrypt-fail") == std::optional<std::string_view>("hide")) out.decrypt_fail_hide = true;
    auto type = attrs.optional_str_view("type");
    if (!type) {
      receive_log()->warn("Enc node missing 'type' attribute, skipping");
      unrecognised = true;
      continue;
    }
    if (host->spawn_custom_enc_handler(*type, *enc, info)) {
      custom_handled = true;
      continue;
    }
    auto known = enc_type_from_text(*type);
    if (!known) {
      receive_log()->warn("Enc node has unknown type: {}", *type);
      unrecognised = true;
      continue;
    }
    auto payload = EncPayload::from_owned_node(*stanza, *enc);
    if (!payload) {
      receive_log()->warn("Enc node {} has no content", *type);
      unrecognised = true;
      continue;
    }
    switch (*known) {
      case EncType::Pkmsg:
      case EncType::Msg: receive::push_enc_payload(out.session_payloads, hint, std::move(*payload)); break;
      case EncType::Skmsg: receive::push_enc_payload(out.group_payloads, hint, std::move(*payload)); break;
      case EncType::Msmsg: receive::push_enc_payload(out.msmsg_payloads, hint, std::move(*payload)); break;
    }
  }

  if (!out.session_payloads.empty() && !out.group_payloads.empty() &&
      AttrParserRef(*enc_nodes.front()).optional_str_view("type") == std::optional<std::string_view>("skmsg")) {
    receive_log()->error(
        "[msg:{}] Protocol violation: skmsg is first in multi-enc message from {}. Expected pkmsg/msg first (containing "
        "SKDM).",
        info->id, ObservedJid{info->source.sender}.to_string());
  }

  const bool any_payload =
      !out.session_payloads.empty() || !out.group_payloads.empty() || !out.msmsg_payloads.empty();
  if (any_payload || !unrecognised || custom_handled) {
    out.sender = std::move(sender);
    out.info = std::move(info);
    co_return std::optional<ClassifiedMessage>(std::move(out));
  }

  receive_log()->info("[msg:{}] All enc payloads unrecognized; transport-acking to drop from offline queue", info->id);
  if (!info->source.chat.is_status_broadcast()) host->spawn_node_transport_ack(stanza);
  co_return std::nullopt;
}

}  // namespace oriel::message
