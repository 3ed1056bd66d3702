// Opening a received secret-encrypted add-on (an edit, a reaction, a comment, a poll or
// event update) with the secret of the message it refers to, and handing back the content
// it stands for. Every failure leaves the message as it arrived.

#include <chrono>
#include <utility>

#include "addon/secret_encrypted.hpp"
#include "oriel/client/client.hpp"
#include "msg_secret/msg_secret.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
namespace edit = addon::message_edit;
using addon::SecretEncKind;
using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

auto addon_log() { return oriel_core::log::logger("oriel::features::message_edit"); }

std::int64_t unix_secs(const oriel_core::time::UtcDateTime& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

asio::awaitable<std::optional<oriel_proto::Message>> Client::maybe_decrypt_secret_encrypted_message(
    std::shared_ptr<const oriel_proto::Message> message, SharedInfo info) {
  auto self = shared_from_this();
  auto envelope = edit::extract_secret_encrypted(*message);
  if (!envelope || !envelope->target_key.id) co_return std::nullopt;
  const auto& src = info->source;

  // The account as the target's author is named in the message's namespace.
  std::optional<Jid> own;
  if (src.is_from_me) {
    own = src.sender.to_non_ad();
  } else {
    const bool lid_first = src.addressing_mode ? *src.addressing_mode == oriel_core::types::AddressingMode::Lid
                                               : (src.sender.server == Server::Lid || src.chat.server == Server::Lid);
    auto first = lid_first ? lid() : pn();
    auto second = lid_first ? pn() : lid();
    own = first ? first : second;
    if (own) own = own->to_non_ad();
  }
  if (!own) co_return std::nullopt;

  std::optional<Jid> target_sender;
  if (envelope->kind == SecretEncKind::MessageEdit) {
    target_sender = src.is_from_me ? *own : src.sender.to_non_ad();
  } else {
    auto resolved = edit::resolve_target_sender(envelope->target_key, *own);
    if (!resolved || !*resolved) co_return std::nullopt;
    target_sender = **resolved;
  }

  const std::string chat = src.chat.to_non_ad_string();
  const std::string target_id = *envelope->target_key.id;
  std::optional<Jid> target_alt;
  if (auto alt = co_await alternate_msg_secret_jid(*target_sender); alt) target_alt = std::move(*alt);

  auto found = co_await lookup_addon_target_secret(info->id, chat, *target_sender, target_id, target_alt);
  if (!found) co_return std::nullopt;
  const auto& [secret, parent_ts] = *found;

  const Jid modifier = src.sender.to_non_ad();
  std::optional<Jid> modifier_alt;
  if (src.sender_alt) {
    modifier_alt = src.sender_alt->to_non_ad();
  } else if (auto alt = co_await alternate_msg_secret_jid(modifier); alt) {
    modifier_alt = std::move(*alt);
  }

  // The sender forms under which the add-on may have been sealed, in order.
  std::vector<std::pair<const Jid*, const Jid*>> tries{{&*target_sender, &modifier}};
  if (target_alt) tries.emplace_back(&*target_alt, &modifier);
  if (modifier_alt) tries.emplace_back(&*target_sender, &*modifier_alt);
  if (target_alt && modifier_alt) tries.emplace_back(&*target_alt, &*modifier_alt);
  std::optional<oriel_proto::Message> decrypted;
  std::string last_error;
  for (const auto& [t, m] : tries) {
    auto opened = edit::decrypt_secret_encrypted(envelope->payload, envelope->iv, secret, envelope->kind, target_id,
                                                 *t, *m);
    if (opened) {
      decrypted = std::move(*opened);
      break;
    }
    last_error = opened.error().message();
  }
  if (!decrypted) {
    addon_log()->warn("[msg:{}] secret_encrypted_message {} decrypt failed: {}", info->id,
                      addon::kind_name(envelope->kind), last_error);
    co_return std::nullopt;
  }

  edit::apply_kind_fixups(envelope->kind, *decrypted, *envelope, *message);
  const std::int64_t message_ts = unix_secs(info->timestamp);
  if (envelope->kind == SecretEncKind::MessageEdit && !edit::edit_within_window(info->id, message_ts, parent_ts)) {
    co_return std::nullopt;
  }

  // The decrypted content's own secret is kept so that later add-ons to it open too.
  if (decrypted->message_context_info && decrypted->message_context_info->message_secret) {
    const auto& inner = *decrypted->message_context_info->message_secret;
    const std::int64_t parent_or_now = parent_ts >= 1 ? parent_ts : message_ts;
    std::string id = target_id;
    const Jid* sender = &*target_sender;
    const Jid* sender_alt = target_alt ? &*target_alt : nullptr;
    auto cls = msg_secret::MsgSecretClass::PollOrEvent;
    std::int64_t time = parent_or_now;
    if (envelope->kind == SecretEncKind::MessageEdit) {
      cls = msg_secret::MsgSecretClass::Text;
    } else if (envelope->kind == SecretEncKind::EncComment) {
      id = info->id;
      sender = &modifier;
      sender_alt = modifier_alt ? &*modifier_alt : nullptr;
      cls = msg_secret::MsgSecretClass::Text;
      time = message_ts;
    }
    std::vector<store::MsgSecretEntry> entries;
    if (auto e = build_msg_secret_entry(src.chat, *sender, id, inner, cls, time)) entries.push_back(std::move(*e));
    if (sender_alt) {
      if (auto e = build_msg_secret_entry(src.chat, *sender_alt, id, inner, cls, time)) entries.push_back(std::move(*e));
    }
    co_await persist_msg_secret_entries(std::move(entries));
  }

  if (envelope->kind == SecretEncKind::MessageEdit) {
    auto legacy = edit::rewrap_as_legacy_edit(std::move(*decrypted));
    if (!legacy) {
      addon_log()->warn("[msg:{}] decrypted MESSAGE_EDIT missing protocol_message.edited_message", info->id);
      co_return std::nullopt;
    }
    co_return legacy;
  }
  co_return decrypted;
}

}  // namespace oriel::client
