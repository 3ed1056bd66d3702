#pragma once

// The ciphers of content sealed with an earlier message's 32-byte message secret: edits,
// reactions, comments and poll or event add-ons (one HKDF-SHA256 key per use case), and
// bot replies (a two-step HKDF key bound to the reply's id and both senders). All of them
// use AES-256-GCM with a 12-byte IV and the 16-byte tag at the end of the payload.
//
// Every function is a pure computation on its arguments and may be called from any thread.
// Bad lengths, a failed tag check and an undecodable plaintext are errors of the call;
// error texts never carry key, IV, secret or plaintext bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_core/error.hpp"

namespace oriel_proto {
struct Message;
struct ReactionMessage;
}  // namespace oriel_proto

namespace oriel::addon {

using ByteSpan = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSecretLen = 32;
inline constexpr std::size_t kIvLen = 12;
inline constexpr std::size_t kTagLen = 16;

// One failed open, with its fixed text.
class AddonError : public oriel_core::Error {
 public:
  explicit AddonError(std::string message) : oriel_core::Error(std::move(message)) {}
};

// What a key is derived for; the value selects the label that ends the derivation input.
enum class AddonUseCase : std::uint8_t {
  PollVote = 0,
  EncReaction = 1,
  EncComment = 2,
  ReportToken = 3,
  EventResponse = 4,
  EventEdit = 5,
  PollEdit = 6,
  PollAddOption = 7,
  MessageEdit = 8,
};

// The ASCII label of `use_case` ("Poll Vote", ..., "Message Edit").
std::string_view label(AddonUseCase use_case) noexcept;

// What binds a key to one add-on: the target's id, the target's sender and the add-on's
// author (both JID texts without device), and the use case. The views must outlive the call.
struct AddonContext {
  std::string_view target_id;
  std::string_view target_sender;
  std::string_view modifier_sender;
  AddonUseCase use_case = AddonUseCase::MessageEdit;
};

namespace secret_enc_addon {

// HKDF-SHA256(secret, no salt, target_id || target_sender || modifier_sender || label).
// "Invalid messageSecret size: expected 32, got {}" for another secret length.
std::expected<Key32, AddonError> derive_use_case_secret(ByteSpan secret, const AddonContext& context);

// target_id || 0x00 || modifier_sender for poll votes and event responses, else empty.
std::vector<std::uint8_t> build_aad(const AddonContext& context);

// Checks the IV ("Invalid IV size: expected 12, got {}"), then the payload length
// ("Encrypted payload too short: need at least 16 bytes for tag, got {}"), derives the key
// and opens the payload ("Addon GCM tag verification failed").
std::expected<std::vector<std::uint8_t>, AddonError> decrypt_addon(ByteSpan payload, ByteSpan iv, ByteSpan secret,
                                                                   const AddonContext& context);

}  // namespace secret_enc_addon

namespace reaction {
// The secret length is checked first ("message_secret must be 32 bytes, got {}"); the
// plaintext must decode as a ReactionMessage.
std::expected<oriel_proto::ReactionMessage, AddonError> decrypt_reaction_with_secret(
    ByteSpan payload, ByteSpan iv, ByteSpan secret, std::string_view target_id, std::string_view target_sender,
    std::string_view modifier_sender);
}  // namespace reaction

namespace comment {
// As the reaction, with the comment use case; the plaintext is a whole Message.
std::expected<oriel_proto::Message, AddonError> decrypt_comment_with_secret(ByteSpan payload, ByteSpan iv,
                                                                            ByteSpan secret,
                                                                            std::string_view target_id,
                                                                            std::string_view target_sender,
                                                                            std::string_view modifier_sender);
}  // namespace comment

namespace message_edit {
// The edit kinds (event, message and poll edits, added poll options): the IV is checked
// first ("Invalid secret-encrypted IV length: expected 12, got {}"), then as decrypt_addon
// with `use_case` (the context's own use case is ignored); an undecodable plaintext gives
// "Failed to decode inner secret-encrypted Message: {}".
std::expected<oriel_proto::Message, AddonError> decrypt_secret_encrypted(ByteSpan payload, ByteSpan iv,
                                                                         ByteSpan secret, AddonUseCase use_case,
                                                                         const AddonContext& context);
}  // namespace message_edit

namespace bot_message {

// The reply's id and the two senders (JID texts without device); the views must outlive
// the call.
struct BotMessageContext {
  std::string_view message_id;
  std::string_view target_sender;
  std::string_view bot_sender;
};

// HKDF-SHA256(first_key, no salt, message_id || target_sender || bot_sender).
Key32 derive_per_message_key(const Key32& first_key, const BotMessageContext& context);
// message_id || 0x00 || bot_sender.
std::vector<std::uint8_t> build_aad(const BotMessageContext& context);

// Checks in this order: IV ("invalid enc_iv length: expected 12, got {}"), payload
// ("enc_payload too short: need at least 16 bytes for tag, got {}"), secret ("invalid
// messageSecret length: expected 32, got {}"); then the first key HKDF(secret, "Bot
// Message"), the per-message key and the open ("bot message GCM tag verification failed").
// The plaintext is returned undecoded.
std::expected<std::vector<std::uint8_t>, AddonError> decrypt_bot_message(ByteSpan secret, ByteSpan iv,
                                                                         ByteSpan payload,
                                                                         const BotMessageContext& context);

}  // namespace bot_message

}  // namespace oriel::addon
