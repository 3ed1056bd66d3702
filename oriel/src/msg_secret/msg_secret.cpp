#include "msg_secret/msg_secret.hpp"

#include "oriel_proto/message.pb.hpp"

#include <limits>

#include "oriel_core/messages/proto_helpers.hpp"

namespace oriel::msg_secret {

std::string_view policy_name(MsgSecretPolicy policy) noexcept {
  switch (policy) {
    case MsgSecretPolicy::Managed: return "Managed";
    case MsgSecretPolicy::BotOnly: return "BotOnly";
    case MsgSecretPolicy::Full: return "Full";
    case MsgSecretPolicy::Disabled: return "Disabled";
  }
  return {};
}

oriel_core::Duration MsgSecretRetention::of(MsgSecretClass c) const noexcept {
  switch (c) {
    case MsgSecretClass::Text: return text;
    case MsgSecretClass::PollOrEvent: return poll_or_event;
    case MsgSecretClass::Bot: return bot;
  }
  return text;
}

namespace {
bool has_bot_metadata(const oriel_proto::Message& m) {
  return m.message_context_info && m.message_context_info->bot_metadata;
}
}  // namespace

MsgSecretClass classify(const oriel_proto::Message& message, bool is_bot_chat) {
  const auto& base = oriel_core::proto_helpers::MessageExt::get_base_message(message);
  if (is_bot_chat || has_bot_metadata(message) || has_bot_metadata(base) ||
      oriel_core::proto_helpers::MessageExt::mentions_any_bot(message)) {
    return MsgSecretClass::Bot;
  }
  if (base.poll_creation_message_49 || base.poll_creation_message_60 || base.poll_creation_message_64 ||
      base.event_message) {
    return MsgSecretClass::PollOrEvent;
  }
  return MsgSecretClass::Text;
}

std::optional<store::MsgSecretEntry> build_msg_secret_entry(MsgSecretPolicy policy, const MsgSecretRetention& retention,
                                                            std::int64_t now_unix_secs, const oriel_binary::Jid& chat,
                                                            const oriel_binary::Jid& sender, std::string msg_id,
                                                            std::span<const std::uint8_t> secret, MsgSecretClass cls,
                                                            std::optional<std::int64_t> message_time) {
  if (secret.size() != 32 || policy == MsgSecretPolicy::Disabled) return std::nullopt;
  if (policy == MsgSecretPolicy::BotOnly && cls != MsgSecretClass::Bot) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const bool known_time = message_time && *message_time >= 0;
  std::int64_t expires_at = 0;
  if (policy != MsgSecretPolicy::Full) {
    const std::int64_t base = known_time ? *message_time : now_unix_secs;
    const std::uint64_t secs = retention.of(cls).secs;
    const std::int64_t keep = secs > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(secs);
    expires_at = base > kMax - keep ? kMax : base + keep;
  }
  return store::MsgSecretEntry::create(chat, sender, secret, std::move(msg_id), expires_at,
                                       known_time ? *message_time : 0);
}

store::StoreTask<std::optional<oriel_binary::Jid>> alternate_msg_secret_jid(store::ProtocolStore& store,
                                                                           oriel_binary::Jid jid) {
  using oriel_binary::Jid;
  using oriel_binary::Server;
  if (jid.server == Server::Lid) {
    auto m = co_await store.get_lid_mapping(std::string(jid.user_view()));
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (!*m) co_return std::optional<Jid>();
    co_return std::optional(Jid::pn((*m)->phone_number));
  }
  if (jid.server == Server::Pn) {
    auto m = co_await store.get_pn_mapping(std::string(jid.user_view()));
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (!*m) co_return std::optional<Jid>();
    co_return std::optional(Jid::lid((*m)->lid));
  }
  co_return std::optional<Jid>();
}

}  // namespace oriel::msg_secret
