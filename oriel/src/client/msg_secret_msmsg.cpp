// Bot replies: an msmsg payload is a MessageSecretMessage sealed with the secret of the
// message it answers. The target's secret is looked up, the reply opened and dispatched
// like any received content; every failure ends in a nack (no retry request, no
// undecryptable-message event).

#include <utility>

#include "addon/addon_cipher.hpp"
#include "oriel/client/client.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using nack::NackReason;
using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

auto msmsg_log() { return oriel_core::log::logger("oriel::message::msg_secret"); }

}  // namespace

asio::awaitable<void> Client::handle_msmsg_payload(SharedInfo info, oriel_core::SharedBytes payload) {
  auto self = shared_from_this();
  auto answers = ports_.receive_answers;
  auto refuse = [&](NackReason reason) { answers->spawn_nack(info, reason, std::string()); };

  auto decoded = oriel_core::codec::message_secret_message_decode(payload.span());
  if (!decoded) {
    msmsg_log()->warn("[msg:{}] failed to decode MessageSecretMessage: {}", info->id, decoded.error().message());
    refuse(NackReason::ParsingError);
    co_return;
  }
  if (!decoded->enc_iv || !decoded->enc_payload) {
    msmsg_log()->warn("[msg:{}] MessageSecretMessage missing enc_iv/enc_payload", info->id);
    refuse(NackReason::ParsingError);
    co_return;
  }

  const auto& src = info->source;
  std::optional<Jid> target_sender;
  if (info->meta && info->meta->target_sender) {
    target_sender = info->meta->target_sender;
  } else {
    target_sender = src.sender.server == Server::Bot ? lid() : pn();
  }
  if (!target_sender) {
    msmsg_log()->warn("[msg:{}] msmsg: no target_sender resolvable", info->id);
    refuse(NackReason::MissingMessageSecret);
    co_return;
  }
  if (!info->meta || !info->meta->target_id) {
    msmsg_log()->warn("[msg:{}] msmsg: <meta> missing target_id; cannot look up secret", info->id);
    refuse(NackReason::MissingMessageSecret);
    co_return;
  }
  const std::string target_id = *info->meta->target_id;
  const Jid& chat = info->meta->target_chat ? *info->meta->target_chat : src.chat;

  auto secret = co_await lookup_bot_target_secret(info->id, chat.to_non_ad_string(), *target_sender, target_id);
  if (!secret) {
    const auto level = src.is_group ? spdlog::level::debug : spdlog::level::warn;
    msmsg_log()->log(level, "[msg:{}] msmsg: no message_secret stored for target_id={} (primary or alternate)",
                     info->id, target_id);
    refuse(NackReason::MissingMessageSecret);
    co_return;
  }

  // An inner or last part of an edited bot reply is sealed under the id of the reply it
  // edits; the message's own id is the fallback.
  std::string primary_id = info->id;
  if (info->bot && info->bot->edit_type && info->bot->edit_target_id &&
      (*info->bot->edit_type == oriel_core::types::BotEditType::Inner ||
       *info->bot->edit_type == oriel_core::types::BotEditType::Last)) {
    primary_id = *info->bot->edit_target_id;
  }
  const std::string target_text = target_sender->to_non_ad_string();
  const std::string sender_text = src.sender.to_non_ad_string();
  auto open = [&](const std::string& id) {
    addon::bot_message::BotMessageContext ctx{id, target_text, sender_text};
    return addon::bot_message::decrypt_bot_message(*secret, *decoded->enc_iv, *decoded->enc_payload, ctx);
  };
  auto plain = open(primary_id);
  if (!plain) {
    if (primary_id == info->id) {
      msmsg_log()->warn("[msg:{}] msmsg AES-GCM open failed and no fallback msg_id: {}", info->id,
                        plain.error().message());
      refuse(NackReason::MissingMessageSecret);
      co_return;
    }
    auto second = open(info->id);
    if (!second) {
      msmsg_log()->warn("[msg:{}] msmsg AES-GCM open failed both attempts (primary={}, fallback={})", info->id,
                        plain.error().message(), second.error().message());
      refuse(NackReason::MissingMessageSecret);
      co_return;
    }
    plain = std::move(second);
  }

  auto message = oriel_core::codec::message_decode(*plain);
  if (!message) {
    msmsg_log()->warn("[msg:{}] msmsg plaintext is not a Message proto: {}", info->id, message.error().message());
    refuse(NackReason::ParsingError);
    co_return;
  }
  msmsg_log()->info("[msg:{}] Successfully decrypted msmsg bot reply from {}", info->id,
                    oriel_binary::ObservedJid{src.sender}.to_string());
  auto pipeline = receive_pipeline();
  (void)co_await pipeline->dispatch_parsed_message(std::move(*message), info, false);
}

}  // namespace oriel::client
