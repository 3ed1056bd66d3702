// Asking the account's own phone for a message's content (a placeholder resend): the
// pending request, the key both its caches and the phone's answer use, the request's
// message key and target, the age limit, and the reading of the answer's message key.
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "oriel/events/event.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/store/device.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::pdo {

// Messages older than this (seconds) are not requested; exactly this old still is.
inline constexpr std::int64_t kMaxRequestAgeSecs = 1'209'600;

// A request sent and awaiting its answer.
struct PendingPdoRequest {
  std::shared_ptr<const oriel_core::types::MessageInfo> message_info;
  oriel_core::time::Instant requested_at;
};

// The message key of the request, as its fields are written: texts of the resolved chat
// and (for a message from someone else in a group or broadcast chat) sender.
struct PdoMessageKey {
  std::string remote_jid;
  bool from_me = false;
  std::string id;
  std::optional<std::string> participant;
  friend bool operator==(const PdoMessageKey&, const PdoMessageKey&) = default;
};

// Whether the request names a participant: not from me, and a group or broadcast chat.
bool pdo_key_needs_participant(const oriel_core::types::MessageInfo& info);

// `chat` and `sender` already resolved to their encryption addresses; `sender` is used
// only when pdo_key_needs_participant.
PdoMessageKey build_pdo_message_key(const oriel_core::types::MessageInfo& info, const oriel_binary::Jid& chat,
                                    const oriel_binary::Jid& sender);

// The request: a protocol message of type 16 holding one placeholder-resend request
// (type 4) for `key`; every other field absent.
oriel_proto::Message build_pdo_request_message(const PdoMessageKey& key);

// The cache key of a request and of its answer: the request's resolved chat (the JID its
// remote_jid names) and the message id, so an answer, which carries that key back, finds
// its pending entry.
events::ChatMessageId pdo_cache_key(const oriel_binary::Jid& resolved_chat, std::string message_id);

// The own primary device: the LID user with device 0, else the phone-number user with
// device 0, else "client is not logged in".
std::expected<oriel_binary::Jid, request::ClientError> self_peer_target(const store::Device& device);

// The message's age in whole seconds at `now_secs`, and whether it is past the limit.
std::int64_t message_age_secs(const oriel_core::types::MessageInfo& info, std::int64_t now_secs);
bool too_old_to_request(const oriel_core::types::MessageInfo& info, std::int64_t now_secs);

// Only the primary device (device 0) of the account answers placeholder requests.
bool accepts_pdo_answer_from(const oriel_binary::Jid& sender);

// The parts of a recovered message that rebuild its info when no request is pending.
struct RecoveredMessage {
  bool has_key = false;
  std::optional<std::string> remote_jid;
  std::optional<bool> from_me;
  std::optional<std::string> id;
  std::optional<std::string> participant;
  std::optional<std::uint64_t> timestamp_secs;
  std::optional<std::string> push_name;
};
// Fails with "WebMessageInfo missing key", "MessageKey missing remoteJid" or an unparsable
// JID. A from-me message without participant is the account's phone-number JID (else the
// chat); a timestamp that is absent or not representable is `now`.
std::expected<oriel_core::types::MessageInfo, oriel_core::Error> rebuild_message_info(
    const RecoveredMessage& message, const std::optional<oriel_binary::Jid>& own_pn,
    oriel_core::time::UtcDateTime now);

}  // namespace oriel::pdo
