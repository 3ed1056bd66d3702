#include "oriel_core/messages/parse_message_info.hpp"

#include <limits>
#include <stdexcept>

#include "oriel_binary/attrs.hpp"
#include "oriel_core/messages/verified_name.hpp"

namespace oriel_core::messages {
namespace {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using types::MessageInfo;

constexpr std::uint64_t kMinServerId = 99;
constexpr std::uint64_t kMaxServerId = 2'147'483'647 - 7'000;

Error attr_error(const oriel_binary::BinaryError& e) { return Error(e.message()); }

std::optional<std::int64_t> fits_i64(std::optional<std::uint64_t> v) {
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*v);
}

std::optional<std::vector<std::uint8_t>> bytes_content(const NodeRef& node) {
  if (const auto* b = node.content_bytes()) return std::vector<std::uint8_t>(b->begin(), b->end());
  return std::nullopt;
}

types::VerifiedName parse_verified_name(const NodeRef& node) { return verified_name_from_node(node); }

types::MsgMetaInfo parse_meta(const NodeRef& node) {
  AttrParserRef a(node);
  types::MsgMetaInfo m;
  m.content_type = a.optional_string("content_type");
  m.appdata = a.optional_string("appdata");
  m.target_id = a.optional_string("target_id");
  m.target_sender = a.optional_jid("target_sender_jid");
  m.target_chat = a.optional_jid("target_chat_jid");
  return m;
}

std::optional<time::UtcDateTime> millis_date(std::optional<std::int64_t> ms) {
  if (!ms || !time::millis_representable(*ms)) return std::nullopt;
  return time::UtcDateTime(std::chrono::milliseconds(*ms));
}

types::BotInfo parse_bot(const NodeRef& node) {
  AttrParserRef a(node);
  types::BotInfo b;
  if (auto edit = a.optional_str_view("edit")) {
    if (auto t = types::BotEditType::try_from(*edit)) b.edit_type = *t;
  }
  b.edit_target_id = a.optional_string("edit_target_id");
  b.sender_timestamp = millis_date(a.optional_unix_milli("sender_timestamp_ms"));
  return b;
}

// "t" in seconds as a date; the current time when it is out of the date range.
time::UtcDateTime stanza_time(std::int64_t secs) {
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000;
  if (secs >= -kMaxSecs && secs <= kMaxSecs && time::millis_representable(secs * 1000)) {
    return time::UtcDateTime(std::chrono::milliseconds(secs * 1000));
  }
  return time::now_utc();
}

}  // namespace

std::expected<MessageInfo, Error> parse_message_info(const NodeRef& stanza, const Jid& own_pn,
                                                     const std::optional<Jid>& own_lid) {
  AttrParserRef attrs(stanza);
  MessageInfo info;

  auto id = attrs.required_string("id");
  if (!id) return std::unexpected(attr_error(id.error()));
  if (id->empty()) return std::unexpected(Error("message stanza has an empty required 'id' attribute"));
  info.id = std::move(*id);
  auto from_r = attrs.required_jid("from");
  if (!from_r) return std::unexpected(attr_error(from_r.error()));
  const Jid from = std::move(*from_r);

  auto& src = info.source;
  if (auto mode = attrs.optional_str_view("addressing_mode")) {
    if (auto m = types::AddressingMode::try_from(*mode)) src.addressing_mode = *m;
  }
  // An own address not known yet (the empty JID before pairing) matches nothing.
  auto is_own = [&](const Jid& x) {
    return (!own_pn.user_view().empty() && x.user == own_pn.user) ||
           (own_lid && !own_lid->user_view().empty() && x.user == own_lid->user && x.server == own_lid->server);
  };
  // A bare server address sends no messages; taken as a sender it would name no user.
  auto serverless_sender = [] { return Error("message stanza's sender has no user"); };

  if (from.server == Server::Group || from.server == Server::Broadcast) {
    auto participant = attrs.required_jid("participant");
    if (!participant) return std::unexpected(attr_error(participant.error()));
    if (participant->user_view().empty()) return std::unexpected(serverless_sender());
    src.chat = from;
    src.sender = *participant;
    src.is_from_me = is_own(*participant);
    src.is_group = true;
    const char* alt_key = nullptr;
    if (from.server == Server::Group) {
      if (src.addressing_mode) alt_key = *src.addressing_mode == types::AddressingMode::Pn ? "participant_lid" : "participant_pn";
    } else {
      Server ps = participant->server;
      if (ps == Server::Pn || ps == Server::Hosted) alt_key = "participant_lid";
      else if (ps == Server::Lid || ps == Server::HostedLid) alt_key = "participant_pn";
      if (from.user_view() != "status") src.broadcast_list_owner = *participant;
      if (const NodeRef* list = stanza.get_optional_child("participants")) {
        for (const NodeRef& to : list->get_children_by_tag("to")) {
          if (const auto* v = to.get_attr("jid")) {
            if (auto j = v->to_jid()) src.broadcast_recipients.push_back(std::move(*j));
          }
        }
      }
    }
    if (alt_key) src.sender_alt = attrs.optional_jid(alt_key);
  } else if (from.user_view().empty()) {
    return std::unexpected(serverless_sender());
  } else if (is_own(from)) {
    auto recipient = attrs.optional_jid_result("recipient");
    if (!recipient) return std::unexpected(attr_error(recipient.error()));
    src.chat = *recipient ? (*recipient)->to_non_ad() : from.to_non_ad();
    src.sender = from;
    src.is_from_me = true;
    if (from.server == Server::Lid) src.sender_alt = own_pn;
    else if (from.server == Server::Pn) src.sender_alt = own_lid;
    src.recipient = std::move(*recipient);
  } else {
    src.chat = from.to_non_ad();
    src.sender = from;
    src.sender_alt = attrs.optional_jid(from.server == Server::Lid ? "sender_pn" : "sender_lid");
  }

  if (auto category = attrs.optional_str_view("category"); category && !category->empty()) {
    if (*category == "peer") info.category = types::MessageCategory{types::MessageCategory::Kind::Peer, {}};
    else info.category = types::MessageCategory{types::MessageCategory::Kind::Other, std::string(*category)};
  }
  if (auto sid = attrs.optional_u64("server_id"); sid && *sid >= kMinServerId && *sid <= kMaxServerId) {
    info.server_id = static_cast<std::uint32_t>(*sid);
  }
  info.is_offline = stanza.get_attr("offline") != nullptr;
  info.sts = fits_i64(attrs.optional_u64("sts"));
  info.verified_level = attrs.optional_string("verified_level");
  info.verified_name_serial = fits_i64(attrs.optional_u64("verified_name"));
  if (const NodeRef* vn = stanza.get_optional_child("verified_name")) info.verified_name = parse_verified_name(*vn);
  info.peer_recipient_pn = attrs.optional_jid("peer_recipient_pn");
  if (const NodeRef* meta = stanza.get_optional_child("meta")) info.meta = parse_meta(*meta);
  if (const NodeRef* reporting = stanza.get_optional_child("reporting")) {
    if (const NodeRef* tag = reporting->get_optional_child("reporting_tag")) info.reporting_tag = bytes_content(*tag);
    if (const NodeRef* token = reporting->get_optional_child("reporting_token")) {
      types::ReportingToken t;
      if (auto b = bytes_content(*token)) t.token = std::move(*b);
      AttrParserRef ta(*token);
      auto v = ta.optional_u64("v");
      t.version = v && *v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*v) : 1;
      info.reporting_token = std::move(t);
    }
  }
  if (const NodeRef* bot = stanza.get_optional_child("bot")) info.bot = parse_bot(*bot);
  info.push_name = attrs.optional_string("notify").value_or(std::string());
  try {
    info.timestamp = stanza_time(attrs.unix_time("t"));
  } catch (const std::runtime_error& e) {
    // The clock itself is out of range: an internal fault, which fails this stanza only.
    return std::unexpected(Error(e.what()));
  }
  if (auto edit = attrs.optional_str_view("edit")) info.edit = types::EditAttribute::from_wire(*edit);
  return info;
}

}  // namespace oriel_core::messages
