#include "pdo/pdo.hpp"

#include "oriel_proto/message.pb.hpp"

#include <limits>

#include <fmt/format.h>

namespace oriel::pdo {

using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_core::Error;
using oriel_core::types::MessageInfo;

bool pdo_key_needs_participant(const MessageInfo& info) {
  const auto s = info.source.chat.server;
  return !info.source.is_from_me && (s == Server::Group || s == Server::Broadcast);
}

PdoMessageKey build_pdo_message_key(const MessageInfo& info, const Jid& chat, const Jid& sender) {
  PdoMessageKey key;
  key.remote_jid = chat.to_string();
  key.from_me = info.source.is_from_me;
  key.id = info.id;
  if (pdo_key_needs_participant(info)) key.participant = sender.to_string();
  return key;
}

oriel_proto::Message build_pdo_request_message(const PdoMessageKey& key) {
  oriel_proto::Message message;
  auto& protocol = message.protocol_message.emplace();
  protocol.type = oriel_proto::ProtocolMessage::Type::PEER_DATA_OPERATION_REQUEST_MESSAGE;
  auto& request = protocol.peer_data_operation_request_message.emplace();
  request.peer_data_operation_request_type = oriel_proto::PeerDataOperationRequestType::PLACEHOLDER_MESSAGE_RESEND;
  auto& resend = request.placeholder_message_resend_request.emplace_back();
  auto& k = resend.message_key.emplace();
  k.remote_jid = key.remote_jid;
  k.from_me = key.from_me;
  k.id = key.id;
  k.participant = key.participant;
  return message;
}

events::ChatMessageId pdo_cache_key(const Jid& resolved_chat, std::string message_id) {
  return events::ChatMessageId{resolved_chat, std::move(message_id)};
}

std::expected<Jid, request::ClientError> self_peer_target(const store::Device& device) {
  if (device.lid) return Jid(device.lid->user, Server::Lid, 0, 0, 0);
  if (device.pn) return Jid(device.pn->user, Server::Pn, 0, 0, 0);
  return std::unexpected(request::ClientError::not_logged_in());
}

std::int64_t message_age_secs(const MessageInfo& info, std::int64_t now_secs) {
  const auto sent = std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
  if (sent < 0 && now_secs > std::numeric_limits<std::int64_t>::max() + sent) return std::numeric_limits<std::int64_t>::max();
  return now_secs - sent;
}

bool too_old_to_request(const MessageInfo& info, std::int64_t now_secs) {
  return message_age_secs(info, now_secs) > kMaxRequestAgeSecs;
}

bool accepts_pdo_answer_from(const Jid& sender) { return sender.device == 0; }

std::expected<MessageInfo, Error> rebuild_message_info(const RecoveredMessage& message, const std::optional<Jid>& own_pn,
                                                       oriel_core::time::UtcDateTime now) {
  if (!message.has_key) return std::unexpected(Error("WebMessageInfo missing key"));
  if (!message.remote_jid) return std::unexpected(Error("MessageKey missing remoteJid"));
  auto chat = Jid::from_str(*message.remote_jid);
  if (!chat) return std::unexpected(Error(fmt::format("invalid remote JID: {}", chat.error().display())));
  MessageInfo info;
  info.source.chat = *chat;
  const bool from_me = message.from_me.value_or(false);
  if (message.participant) {
    auto sender = Jid::from_str(*message.participant);
    if (!sender) return std::unexpected(Error(fmt::format("invalid participant JID: {}", sender.error().display())));
    info.source.sender = std::move(*sender);
  } else if (from_me) {
    info.source.sender = own_pn ? *own_pn : *chat;
  } else {
    info.source.sender = *chat;
  }
  info.source.is_from_me = from_me;
  info.source.is_group = chat->server == Server::Group;
  info.id = message.id.value_or("");
  info.push_name = message.push_name.value_or("");
  info.timestamp = now;
  if (message.timestamp_secs && *message.timestamp_secs <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) {
    const auto ms = static_cast<std::int64_t>(*message.timestamp_secs) * 1000;
    if (oriel_core::time::millis_representable(ms)) info.timestamp = oriel_core::time::UtcDateTime(std::chrono::milliseconds(ms));
  }
  return info;
}

}  // namespace oriel::pdo
