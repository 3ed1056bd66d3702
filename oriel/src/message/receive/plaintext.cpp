/*
 * Decodes a decrypted payload and settles what a device-sent wrapper in it means. A message
 * without the wrapper passes through unchanged, one whose sender is not the own account loses the
 * wrapper, and one from the own account is replaced by its unwrapped content. Decode errors go
 * back to the caller as they are.
 */
#include "message/plaintext.hpp"

#include <utility>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/message_utils.hpp"

namespace oriel::message {

std::expected<oriel_core::messages::DecodedPlaintext, oriel_core::Error> decode_received_plaintext(
    const oriel_core::types::MessageInfo& info, std::vector<std::uint8_t> plaintext, std::uint8_t version) {
  auto decoded = oriel_core::messages::decode_plaintext_detached_history_sync(std::move(plaintext), version);
  if (!decoded) return decoded;
  auto& content = decoded->message;
  if (!content.device_sent_message) return decoded;

  static const auto log = oriel_core::log::logger("oriel::message::receive");
  if (!info.source.is_from_me) {
    log->warn("[msg:{}] DeviceSentMessage present but sender {} is not self", info.id,
              oriel_binary::ObservedJid{info.source.sender}.to_string());
    content.device_sent_message.reset();
    return decoded;
  }
  const auto& dsm = *content.device_sent_message;
  if (dsm.field_3 && !info.source.broadcast_recipients.empty() &&
      !oriel_core::messages::MessageUtils::validate_bcl_hash(info.source.broadcast_recipients, *dsm.field_3)) {
    log->warn("[msg:{}] bcl hash mismatch on device-sent broadcast (expected={}); keeping message (validate-only)",
              info.id, *dsm.field_3);
  }
  // dsm refers into content, so it must not be read once content has been moved from here.
  content = oriel_core::messages::unwrap_device_sent(std::move(content));
  return decoded;
}

}  // namespace oriel::message
