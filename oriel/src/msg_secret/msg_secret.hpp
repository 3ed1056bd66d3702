#pragma once

// Which message secrets the client keeps and for how long: the policy, the retention per
// class, the classification of a message, the building of one store row, and the
// alternate address (phone number <-> LID) under which a secret may have been kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oriel/store/records.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/duration.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::msg_secret {

// Which secrets are stored, one byte; the names are the debug forms.
enum class MsgSecretPolicy : std::uint8_t {
  Managed = 0,   // all, expiring by class
  BotOnly = 1,   // only the bot class, with the bot retention
  Full = 2,      // all, never expiring
  Disabled = 3,  // none
};
std::string_view policy_name(MsgSecretPolicy policy) noexcept;

// The retention class of a message; it indexes MsgSecretRetention.
enum class MsgSecretClass : std::uint8_t { Text = 0, PollOrEvent = 1, Bot = 2 };

// How long a stored secret lives, per class (only whole seconds count).
struct MsgSecretRetention {
  oriel_core::Duration text = oriel_core::Duration::from_secs(2'592'000);           // 30 days
  oriel_core::Duration poll_or_event = oriel_core::Duration::from_secs(7'776'000);  // 90 days
  oriel_core::Duration bot = oriel_core::Duration::from_secs(2'592'000);            // 30 days

  oriel_core::Duration of(MsgSecretClass c) const noexcept;
};

// Bot when the chat is a bot chat, when the message's own or its unwrapped content's
// context carries bot metadata, or when the content mentions a bot; else PollOrEvent for a
// poll creation in field 49, 60 or 64 or an event of the unwrapped content; else Text.
MsgSecretClass classify(const oriel_proto::Message& message, bool is_bot_chat);

// One row, or nothing when the secret is not 32 bytes, the policy is Disabled, or the
// policy is BotOnly and the class is not Bot. `now_unix_secs` is the wall clock; a given,
// non-negative `message_time` is the base of the expiry and the row's message time
// (0 otherwise). The expiry saturates at INT64_MAX.
std::optional<store::MsgSecretEntry> build_msg_secret_entry(MsgSecretPolicy policy, const MsgSecretRetention& retention,
                                                            std::int64_t now_unix_secs, const oriel_binary::Jid& chat,
                                                            const oriel_binary::Jid& sender, std::string msg_id,
                                                            std::span<const std::uint8_t> secret, MsgSecretClass cls,
                                                            std::optional<std::int64_t> message_time);

// The other address of `jid`: the phone-number JID mapped to a LID, or the LID mapped to a
// phone-number JID (device 0); nothing for other servers or without a mapping. A store
// error is returned as it is. `store` must outlive the awaitable.
store::StoreTask<std::optional<oriel_binary::Jid>> alternate_msg_secret_jid(store::ProtocolStore& store,
                                                                           oriel_binary::Jid jid);

}  // namespace oriel::msg_secret
