// Message secrets: one write buffer over the store, the rows made under the configured
// policy and retention, the capture of received secrets, the target lookups (buffer,
// store, alternate address, application resolver), the opening of secret-encrypted add-ons
// and of bot replies (msmsg), and the bounded write at disconnect.

#include "msg_secret/message_secret_service.hpp"

#include <chrono>
#include <utility>

#include "addon/addon_cipher.hpp"
#include "addon/secret_encrypted.hpp"
#include "msg_secret/lookup.hpp"
#include "msg_secret_buffer/msg_secret_write_buffer.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_core/time.hpp"
#include "message/message_dispatch_port.hpp"
#include "receipt/receive_answer_port.hpp"

namespace oriel::msg_secret {

namespace asio = boost::asio;
namespace edit = addon::message_edit;
using addon::SecretEncKind;
using nack::NackReason;
using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

// The configured resolver (fixed-size answers) seen through the lookup's interface.
class ResolverAdapter final : public OriginalMessageResolver {
 public:
  explicit ResolverAdapter(std::shared_ptr<cache_config::OriginalMessageResolver> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<SecretBytes>> resolve(std::string chat, std::string sender,
                                                                  std::string message_id) override {
    // The local copy keeps the configured resolver alive in the coroutine frame, even if the
    // adapter is destroyed while the answer is pending.
    auto inner = inner_;
    auto got = co_await inner->resolve(std::move(chat), std::move(sender), std::move(message_id));
    if (!got) co_return std::nullopt;
    co_return SecretBytes(got->begin(), got->end());
  }

 private:
  std::shared_ptr<cache_config::OriginalMessageResolver> inner_;
};

// Converts by numeric value, so both enums must give the same number to the same policy.
// Reordering one of them alone would still compile and would silently select another policy.
MsgSecretPolicy policy_of(const cache_config::CacheConfig& c) {
  return static_cast<MsgSecretPolicy>(static_cast<std::uint8_t>(c.msg_secret_policy));
}

MsgSecretRetention retention_of(const cache_config::CacheConfig& c) {
  MsgSecretRetention r;
  r.text = c.msg_secret_retention.text;
  r.poll_or_event = c.msg_secret_retention.poll_and_event;
  r.bot = c.msg_secret_retention.bot;
  return r;
}

}  // namespace

// The buffer's worker holds the buffer only weakly; the backend and runtime are shared
// with it.
MessageSecretService::MessageSecretService(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                                           Needs needs)
    : ctx_(ctx),
      config_(config),
      needs_(std::move(needs)),
      buffer_(msg_secret_buffer::MsgSecretWriteBuffer::create(ctx.persistence_manager()->backend(), ctx.runtime())) {
  // Without a configured resolver resolver_ stays null, and the lookups then end after the buffer
  // and the store.
  if (config_.original_message_resolver) {
    resolver_ = std::make_shared<ResolverAdapter>(config_.original_message_resolver);
  }
}

MessageSecretService::~MessageSecretService() = default;

asio::awaitable<void> MessageSecretService::capture_inbound_msg_secret(SharedMessage message, SharedInfo info) {
  co_await maybe_capture_inbound_msg_secret(std::move(message), std::move(info));
}

asio::awaitable<std::optional<oriel_proto::Message>> MessageSecretService::decrypt_secret_encrypted_message(
    SharedMessage message, SharedInfo info) {
  co_return co_await maybe_decrypt_secret_encrypted_message(std::move(message), std::move(info));
}

// Opens a bot reply and passes the result back to the receive side for dispatch. `info` is copied
// into the first call because it is moved only in the second. An empty result needs no answer
// here: open_msmsg_payload sends a nack on each of its failure paths before it returns.
asio::awaitable<void> MessageSecretService::handle_msmsg_payload(SharedInfo info, oriel_core::SharedBytes payload,
                                                                 std::uint8_t) {
  auto alive = ctx_.keep_alive();
  auto message = co_await open_msmsg_payload(info, std::move(payload));
  if (!message) co_return;
  co_await needs_.dispatch->dispatch_opened_message(std::move(*message), std::move(info));
}

// Joins the caller's values with the configured policy, the retention and the current time. An
// empty result means that no row is to be written, so callers test it before queueing.
std::optional<store::MsgSecretEntry> MessageSecretService::build_msg_secret_entry(const Jid& chat, const Jid& sender,
                                                                    std::string msg_id,
                                                                    std::span<const std::uint8_t> secret,
                                                                    MsgSecretClass cls,
                                                                    std::optional<std::int64_t> message_time) const {
  return msg_secret::build_msg_secret_entry(policy_of(config_), retention_of(config_),
                                            oriel_core::time::now_secs(), chat, sender, std::move(msg_id), secret, cls,
                                            message_time);
}

asio::awaitable<void> MessageSecretService::persist_msg_secret_entries(std::vector<store::MsgSecretEntry> entries) {
  // The local shared pointer keeps the buffer alive in the frame while queue() is suspended,
  // independently of the service.
  auto buffer = buffer_;
  if (entries.empty()) co_return;
  co_await buffer->queue(std::move(entries));
}

// Stores the secret that a received message carries, so that later add-ons or bot replies aimed at
// it can be opened. Messages without a secret, forwarded messages and a disabled policy end early,
// before any row is built. The row goes under the sender, and in a bot chat a second one goes
// under the account's own address.
asio::awaitable<void> MessageSecretService::maybe_capture_inbound_msg_secret(std::shared_ptr<const oriel_proto::Message> message,
                                                               SharedInfo info) {
  auto alive = ctx_.keep_alive();
  const auto& context = message->message_context_info;
  if (!context || !context->message_secret) co_return;
  if (oriel_core::proto_helpers::MessageExt::is_forwarded(*message)) co_return;
  if (policy_of(config_) == MsgSecretPolicy::Disabled) co_return;
  // This reference, like the one to the secret below, points into an object that the by-value
  // shared pointers `info` and `message` keep alive across the final await.
  const Jid& chat = info->source.chat;
  const bool bot_chat = chat.is_bot();
  const auto cls = classify(*message, bot_chat);
  const std::int64_t time = std::chrono::duration_cast<std::chrono::seconds>(info->timestamp.time_since_epoch()).count();
  const auto& secret = *context->message_secret;
  std::vector<store::MsgSecretEntry> entries;
  if (auto e = build_msg_secret_entry(chat, info->source.sender, info->id, secret, cls, time)) {
    entries.push_back(std::move(*e));
  }
  if (bot_chat) {
    // The reply of a bot is sealed under the account's own address as the target sender.
    std::optional<Jid> own = chat.server == Server::Bot ? ctx_.lid() : ctx_.pn();
    // When the account itself is the sender, the first row already has this address, and a second
    // would only duplicate its key.
    if (own && own->to_non_ad_string() != info->source.sender.to_non_ad_string()) {
      if (auto e = build_msg_secret_entry(chat, *own, info->id, secret, cls, time)) entries.push_back(std::move(*e));
    }
  }
  co_await persist_msg_secret_entries(std::move(entries));
}

store::StoreTask<std::optional<Jid>> MessageSecretService::alternate_msg_secret_jid(Jid jid) {
  auto alive = ctx_.keep_alive();
  // Held in the frame because the lookup takes the backend by reference and may suspend.
  auto backend = ctx_.persistence_manager()->backend();
  co_return co_await msg_secret::alternate_msg_secret_jid(*backend, std::move(jid));
}

namespace {

// Bundles the lookup sources. Buffer and backend go in as raw pointers, so the caller must hold
// both shared pointers until the lookup completes; runtime and resolver are shared and need no
// such care.
SecretSources sources_of(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                         const std::shared_ptr<msg_secret_buffer::MsgSecretWriteBuffer>& buffer,
                         const std::shared_ptr<OriginalMessageResolver>& resolver,
                         const std::shared_ptr<store::Backend>& backend) {
  SecretSources s;
  s.buffer = buffer.get();
  s.backend = backend.get();
  s.runtime = ctx.runtime();
  s.resolver = resolver;
  s.resolver_timeout = config.original_message_resolver_timeout;
  return s;
}

}  // namespace

asio::awaitable<std::optional<std::pair<std::vector<std::uint8_t>, std::int64_t>>> MessageSecretService::lookup_addon_target_secret(
    std::string log_id, std::string chat, Jid sender, std::string msg_id, std::optional<Jid> alternate) {
  auto alive = ctx_.keep_alive();
  // These locals own what the raw pointers in SecretSources refer to. The result is awaited here
  // rather than the inner awaitable returned, so the frame, and with it both objects, lasts until
  // the lookup is done.
  auto buffer = buffer_;
  auto backend = ctx_.persistence_manager()->backend();
  co_return co_await msg_secret::lookup_addon_target_secret(sources_of(ctx_, config_, buffer, resolver_, backend), std::move(log_id),
                                                            std::move(chat), std::move(sender), std::move(msg_id),
                                                            std::move(alternate));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> MessageSecretService::lookup_bot_target_secret(std::string log_id,
                                                                                          std::string chat, Jid sender,
                                                                                          std::string msg_id) {
  auto alive = ctx_.keep_alive();
  // Held for the whole lookup, as the sources contain only raw pointers to the buffer and the
  // backend.
  auto buffer = buffer_;
  auto backend = ctx_.persistence_manager()->backend();
  co_return co_await msg_secret::lookup_bot_target_secret(sources_of(ctx_, config_, buffer, resolver_, backend), std::move(log_id),
                                                          std::move(chat), std::move(sender), std::move(msg_id));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> MessageSecretService::resolve_msg_secret_via_app(
    std::string log_id, std::string chat, std::string sender, std::string msg_id, std::optional<std::string> alternate) {
  auto alive = ctx_.keep_alive();
  auto buffer = buffer_;
  auto backend = ctx_.persistence_manager()->backend();
  co_return co_await msg_secret::resolve_msg_secret_via_app(sources_of(ctx_, config_, buffer, resolver_, backend), std::move(log_id),
                                                            std::move(chat), std::move(sender), std::move(msg_id),
                                                            std::move(alternate));
}

asio::awaitable<void> MessageSecretService::flush_message_secrets() {
  auto buffer = buffer_;
  // The limit of five seconds keeps a slow store from holding up the disconnect without end.
  co_await buffer->close_and_flush(oriel_core::Duration::from_secs(5));
}

// Stores the secret of a message this account sends, dated with its send time, so that replies and
// add-ons to it can be opened later. Without a known sender address there is no key to store it
// under, and the call does nothing.
asio::awaitable<void> MessageSecretService::queue_outbound_msg_secret(Jid chat, std::optional<Jid> sender, std::string message_id,
                                                        std::array<std::uint8_t, 32> secret,
                                                        SendInstant send_time, MsgSecretClass cls) {
  auto alive = ctx_.keep_alive();
  if (!sender) co_return;
  auto entry = build_msg_secret_entry(chat, *sender, std::move(message_id), secret, cls, send_time.secs);
  if (!entry) co_return;
  std::vector<store::MsgSecretEntry> entries;
  entries.push_back(std::move(*entry));
  co_await persist_msg_secret_entries(std::move(entries));
}

// ---- Secret-encrypted add-ons ----

namespace {

auto addon_log() { return oriel_core::log::logger("oriel::features::message_edit"); }

// Drops the fraction of a second, so a time of 1700000000.9 becomes 1700000000.
std::int64_t unix_secs(const oriel_core::time::UtcDateTime& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Opens an add-on that is sealed with the secret of the message it targets. The steps depend on
// each other: the account's own address, the target's author, the target's secret, then decryption
// under the possible address pairs. Afterwards an edit's age is checked, a secret inside the
// content is stored, and an edit is rewrapped in the legacy form. An empty result covers both a
// message that is no such add-on and one that could not be opened; no nack is sent from here.
asio::awaitable<std::optional<oriel_proto::Message>> MessageSecretService::maybe_decrypt_secret_encrypted_message(
    std::shared_ptr<const oriel_proto::Message> message, SharedInfo info) {
  auto alive = ctx_.keep_alive();
  auto envelope = edit::extract_secret_encrypted(*message);
  if (!envelope || !envelope->target_key.id) co_return std::nullopt;
  const auto& src = info->source;

  // The account as the target's author is named in the message's namespace.
  std::optional<Jid> own;
  if (src.is_from_me) {
    own = src.sender.to_non_ad();
  } else {
    // The stated addressing mode decides; without one, a LID server on either the sender or the
    // chat selects LID. With mode absent, a phone-number sender in a LID chat therefore gives the
    // account's LID.
    const bool lid_first = src.addressing_mode ? *src.addressing_mode == oriel_core::types::AddressingMode::Lid
                                               : (src.sender.server == Server::Lid || src.chat.server == Server::Lid);
    auto first = lid_first ? ctx_.lid() : ctx_.pn();
    auto second = lid_first ? ctx_.pn() : ctx_.lid();
    // If the preferred address is not known, the other one is used; the add-on is given up only
    // when the account has neither.
    own = first ? first : second;
    if (own) own = own->to_non_ad();
  }
  if (!own) co_return std::nullopt;

  std::optional<Jid> target_sender;
  // An edit is taken as written by the author of the message it edits, so the target's author is
  // the sender of the edit itself. For other kinds the author comes from the target key, read
  // relative to the account's own address.
  if (envelope->kind == SecretEncKind::MessageEdit) {
    target_sender = src.is_from_me ? *own : src.sender.to_non_ad();
  } else {
    auto resolved = edit::resolve_target_sender(envelope->target_key, *own);
    // Two layers are tested: the outer one is empty on an error, the inner one when no author
    // could be determined.
    if (!resolved || !*resolved) co_return std::nullopt;
    target_sender = **resolved;
  }

  const std::string chat = src.chat.to_non_ad_string();
  const std::string target_id = *envelope->target_key.id;
  std::optional<Jid> target_alt;
  // A failed lookup counts as no alternate. A successful one may also hold an empty value, which
  // leaves target_alt empty as well.
  if (auto alt = co_await alternate_msg_secret_jid(*target_sender); alt) target_alt = std::move(*alt);

  auto found = co_await lookup_addon_target_secret(info->id, chat, *target_sender, target_id, target_alt);
  if (!found) co_return std::nullopt;
  // These names refer into `found`, which must therefore stay unchanged to the end of the
  // function. parent_ts is 0 when the secret came from the resolver.
  const auto& [secret, parent_ts] = *found;

  const Jid modifier = src.sender.to_non_ad();
  std::optional<Jid> modifier_alt;
  // An alternate address delivered with the message is preferred and saves a store query.
  if (src.sender_alt) {
    modifier_alt = src.sender_alt->to_non_ad();
  } else if (auto alt = co_await alternate_msg_secret_jid(modifier); alt) {
    modifier_alt = std::move(*alt);
  }

  // The sender forms under which the add-on may have been sealed, in order.
  std::vector<std::pair<const Jid*, const Jid*>> tries{{&*target_sender, &modifier}};
  // The pairs hold pointers to locals of this frame, so none of those may be reassigned before the
  // loop ends. The main pair comes first, then each alternate alone, then both together: with both
  // alternates known there are four tries, with one two, with none a single one.
  if (target_alt) tries.emplace_back(&*target_alt, &modifier);
  if (modifier_alt) tries.emplace_back(&*target_sender, &*modifier_alt);
  if (target_alt && modifier_alt) tries.emplace_back(&*target_alt, &*modifier_alt);
  std::optional<oriel_proto::Message> decrypted;
  std::string last_error;
  for (const auto& [t, m] : tries) {
    // Secret, IV and target id are the same in every try; only the two addresses change. The loop
    // stops at the first success, and if all fail the warning shows only the error of the last
    // pair.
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
  // Only edits have a time window. The check stands before the storing step, so an edit that is
  // turned down leaves no secret behind.
  if (envelope->kind == SecretEncKind::MessageEdit && !edit::edit_within_window(info->id, message_ts, parent_ts)) {
    co_return std::nullopt;
  }

  // The decrypted content's own secret is kept so that later add-ons to it open too.
  if (decrypted->message_context_info && decrypted->message_context_info->message_secret) {
    const auto& inner = *decrypted->message_context_info->message_secret;
    // A parent time below 1 is unknown, so the add-on's own time is used. With parent_ts 0 and an
    // add-on sent at 1700000000, the row is dated 1700000000.
    const std::int64_t parent_or_now = parent_ts >= 1 ? parent_ts : message_ts;
    std::string id = target_id;
    const Jid* sender = &*target_sender;
    const Jid* sender_alt = target_alt ? &*target_alt : nullptr;
    // The defaults file the secret under the target message's id and author. An edit keeps that
    // key, since later add-ons still name the original message, and changes only the class.
    auto cls = MsgSecretClass::PollOrEvent;
    std::int64_t time = parent_or_now;
    if (envelope->kind == SecretEncKind::MessageEdit) {
      cls = MsgSecretClass::Text;
    } else if (envelope->kind == SecretEncKind::EncComment) {
      // A comment is a message in its own right, so its secret is filed under its own id, author
      // and time instead of those of the message it comments on.
      id = info->id;
      sender = &modifier;
      sender_alt = modifier_alt ? &*modifier_alt : nullptr;
      cls = MsgSecretClass::Text;
      time = message_ts;
    }
    std::vector<store::MsgSecretEntry> entries;
    if (auto e = build_msg_secret_entry(src.chat, *sender, id, inner, cls, time)) entries.push_back(std::move(*e));
    // A second row under the alternate address lets a later lookup hit whichever of the two forms
    // it starts from.
    if (sender_alt) {
      if (auto e = build_msg_secret_entry(src.chat, *sender_alt, id, inner, cls, time)) entries.push_back(std::move(*e));
    }
    // This has to precede the rewrap below, because `inner` refers into `decrypted`, which is
    // moved from there. It also means the secret is kept when the rewrap fails.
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

// ---- Bot replies ----

namespace {

auto msmsg_log() { return oriel_core::log::logger("oriel::message::msg_secret"); }

}  // namespace

// Opens a bot reply with the secret of the message it answers. It decodes the envelope, settles
// target author, target id and chat from the meta data, looks up the secret, decrypts, and decodes
// the plaintext. Each failure queues one nack through `refuse` before it returns empty, so the
// caller must not send another.
asio::awaitable<std::optional<oriel_proto::Message>> MessageSecretService::open_msmsg_payload(SharedInfo info,
                                                                                           oriel_core::SharedBytes payload) {
  auto alive = ctx_.keep_alive();
  receipt::ReceiveAnswerPort* answers = needs_.answers.get();
  auto refuse = [&](NackReason reason) { answers->spawn_nack(info, reason, std::string()); };

  auto decoded = oriel_core::codec::message_secret_message_decode(payload.span());
  if (!decoded) {
    msmsg_log()->warn("[msg:{}] failed to decode MessageSecretMessage: {}", info->id, decoded.error().message());
    refuse(NackReason::ParsingError);
    co_return std::nullopt;
  }
  if (!decoded->enc_iv || !decoded->enc_payload) {
    msmsg_log()->warn("[msg:{}] MessageSecretMessage missing enc_iv/enc_payload", info->id);
    refuse(NackReason::ParsingError);
    co_return std::nullopt;
  }

  const auto& src = info->source;
  std::optional<Jid> target_sender;
  // An author named in the meta data wins. Otherwise the target is assumed to be the account's own
  // message: under its LID for a sender on the bot server, under its phone number for any other.
  if (info->meta && info->meta->target_sender) {
    target_sender = info->meta->target_sender;
  } else {
    target_sender = src.sender.server == Server::Bot ? ctx_.lid() : ctx_.pn();
  }
  if (!target_sender) {
    msmsg_log()->warn("[msg:{}] msmsg: no target_sender resolvable", info->id);
    refuse(NackReason::MissingMessageSecret);
    co_return std::nullopt;
  }
  if (!info->meta || !info->meta->target_id) {
    msmsg_log()->warn("[msg:{}] msmsg: <meta> missing target_id; cannot look up secret", info->id);
    refuse(NackReason::MissingMessageSecret);
    co_return std::nullopt;
  }
  const std::string target_id = *info->meta->target_id;
  // The target may lie in another chat than the reply, and the secret is stored under the target's
  // chat. The reference stays valid because `info` is held by value.
  const Jid& chat = info->meta->target_chat ? *info->meta->target_chat : src.chat;

  auto secret = co_await lookup_bot_target_secret(info->id, chat.to_non_ad_string(), *target_sender, target_id);
  if (!secret) {
    // In a group a missing secret is logged only at debug level; the nack below is sent in either
    // case.
    const auto level = src.is_group ? spdlog::level::debug : spdlog::level::warn;
    msmsg_log()->log(level, "[msg:{}] msmsg: no message_secret stored for target_id={} (primary or alternate)",
                     info->id, target_id);
    refuse(NackReason::MissingMessageSecret);
    co_return std::nullopt;
  }

  // An inner or last part of an edited bot reply is sealed under the id of the reply it
  // edits; the message's own id is the fallback.
  std::string primary_id = info->id;
  // Both the edit type and the edit target must be present. For example, a reply with id B that is
  // an inner edit of A is tried under A and then B, while one with another edit type is tried
  // under B alone.
  if (info->bot && info->bot->edit_type && info->bot->edit_target_id &&
      (*info->bot->edit_type == oriel_core::types::BotEditType::Inner ||
       *info->bot->edit_type == oriel_core::types::BotEditType::Last)) {
    primary_id = *info->bot->edit_target_id;
  }
  const std::string target_text = target_sender->to_non_ad_string();
  const std::string sender_text = src.sender.to_non_ad_string();
  // Only the message id varies between attempts; secret, IV, payload and both addresses stay the
  // same.
  auto open = [&](const std::string& id) {
    addon::bot_message::BotMessageContext ctx{id, target_text, sender_text};
    return addon::bot_message::decrypt_bot_message(*secret, *decoded->enc_iv, *decoded->enc_payload, ctx);
  };
  auto plain = open(primary_id);
  if (!plain) {
    // With equal ids a second attempt would repeat the same inputs and fail in the same way, so it
    // is refused at once.
    if (primary_id == info->id) {
      msmsg_log()->warn("[msg:{}] msmsg AES-GCM open failed and no fallback msg_id: {}", info->id,
                        plain.error().message());
      refuse(NackReason::MissingMessageSecret);
      co_return std::nullopt;
    }
    auto second = open(info->id);
    if (!second) {
      msmsg_log()->warn("[msg:{}] msmsg AES-GCM open failed both attempts (primary={}, fallback={})", info->id,
                        plain.error().message(), second.error().message());
      // A reply that opens under neither id gets the same nack reason as one whose secret was not
      // found.
      refuse(NackReason::MissingMessageSecret);
      co_return std::nullopt;
    }
    plain = std::move(second);
  }

  // Successful decryption shows only that key and context matched; the plaintext must still decode
  // as a Message, and if it does not, the reason given is a parsing error.
  auto message = oriel_core::codec::message_decode(*plain);
  if (!message) {
    msmsg_log()->warn("[msg:{}] msmsg plaintext is not a Message proto: {}", info->id, message.error().message());
    refuse(NackReason::ParsingError);
    co_return std::nullopt;
  }
  msmsg_log()->info("[msg:{}] Successfully decrypted msmsg bot reply from {}", info->id,
                    oriel_binary::ObservedJid{src.sender}.to_string());
  co_return std::move(*message);
}

}  // namespace oriel::msg_secret
