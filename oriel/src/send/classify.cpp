#include "send/classify.hpp"

#include "oriel_proto/message.pb.hpp"

#include "oriel_core/text/utf8.hpp"

namespace oriel::send::classify {
namespace {

using oriel_proto::Message;

bool non_blank(const std::optional<std::string>& s) {
  return s && !oriel_core::text::trim(*s).empty();
}

std::optional<int> secret_kind(const Message& m) {
  if (!m.secret_encrypted_message || !m.secret_encrypted_message->kind) return std::nullopt;
  return static_cast<int>(*m.secret_encrypted_message->kind);
}

bool is_true(const std::optional<bool>& b) { return b.value_or(false); }

}  // namespace

std::string_view stanza_type_from_message(const Message& message) {
  const Message& m = oriel_core::types::unwrap_content(message);
  if (m.reaction_message || m.enc_reaction_message) return "reaction";
  if (m.event_message || m.enc_event_response_message) return "event";
  if (const auto kind = secret_kind(m)) {
    if (*kind == 1) return "event";
    if (*kind == 2) return "text";
    if (*kind == 4 || *kind == 5) return "poll";
  }
  if (m.poll_creation_message_49 || m.poll_creation_message_60 || m.poll_creation_message_64 ||
      m.poll_creation_message_111 || m.poll_update_message) {
    return "poll";
  }
  if (m.text || m.protocol_message || m.keep_in_chat_message || m.future_proof_message_58 || m.pin_in_chat_message ||
      m.interactive_message || m.template_button_reply_message || m.request_phone_number_message ||
      m.enc_comment_message || m.newsletter_admin_invite_message || m.newsletter_follower_invite_message ||
      m.message_history_notice || m.album_message || m.request_payment_message || m.send_payment_message ||
      m.payment_invite_message || m.decline_payment_request_message || m.cancel_payment_request_message ||
      m.poll_result_snapshot_message_88 || m.poll_result_snapshot_message_115) {
    return "text";
  }
  if (!m.extended_text_message) return "media";
  return non_blank(m.extended_text_message->url) ? "media" : "text";
}

std::optional<std::string_view> media_type_from_message(const Message& message) {
  if (message.future_proof_message_74) return "sticker";
  const Message& m = oriel_core::types::unwrap_content(message);
  if (m.image_message) return "image";
  if (m.video_message_9) return is_true(m.video_message_9->is_gif) ? "gif" : "video";
  if (m.video_message_66) return "ptv";
  if (m.audio_message) return is_true(m.audio_message->ptt) ? "ptt" : "audio";
  if (m.document_message) return "document";
  if (m.sticker_message) return "sticker";
  if (m.sticker_pack_message) return "sticker_pack";
  if (m.location_message) return is_true(m.location_message->is_live) ? "livelocation" : "location";
  if (m.live_location_message) return "livelocation";
  if (m.contact_message) return "vcard";
  if (m.contacts_array_message) return "contact_array";
  if (m.extended_text_message && non_blank(m.extended_text_message->url)) return "url";
  if (m.group_invite_message) return "url";
  if (m.list_message) return "list";
  if (m.list_response_message) return "list_response";
  if (m.buttons_response_message) return "buttons_response";
  if (m.order_message) return "order";
  if (m.product_message) return "product";
  if (m.interactive_response_message) return "native_flow_response";
  if (m.message_history_bundle) return "group_history";
  return std::nullopt;
}

bool should_hide_decrypt_fail(const Message& message) {
  const Message& m = oriel_core::types::unwrap_content(message);
  if (m.reaction_message || m.enc_reaction_message || m.pin_in_chat_message || m.future_proof_message_58 ||
      m.keep_in_chat_message || m.enc_event_response_message) {
    return true;
  }
  if (m.poll_update_message && m.poll_update_message->vote) return true;
  if (m.message_history_notice || m.conditional_reveal_message) return true;
  if (const auto kind = secret_kind(m); kind && (*kind == 1 || *kind == 4 || *kind == 5)) return true;
  if (m.protocol_message) {
    const auto& p = *m.protocol_message;
    if (p.type) {
      const int t = static_cast<int>(*p.type);
      if (t == 4 || t == 18 || t == 30) return true;
    }
    if (p.edited_message) return true;
  }
  return false;
}

bool should_hide_decrypt_fail_for_send(const std::optional<oriel_core::types::EditAttribute>& edit, const Message& message) {
  using K = oriel_core::types::EditAttribute::Kind;
  if (edit) {
    switch (edit->kind()) {
      case K::MessageEdit:
      case K::PinInChat:
      case K::AdminEdit:
        return true;
      case K::Other:
        // A caller-defined text; an empty one counts as the empty attribute.
        if (!edit->to_string_val().empty()) return true;
        break;
      case K::Empty:
      case K::SenderRevoke:
      case K::AdminRevoke:
        break;
    }
  }
  return should_hide_decrypt_fail(message);
}

PeerMessageOptions peer_message_options_from_message(const Message& message) {
  const Message& m = oriel_core::types::unwrap_content(message);
  if (!m.protocol_message || !m.protocol_message->peer_data_operation_request_message) return {};
  const auto& req = *m.protocol_message->peer_data_operation_request_message;
  if (!req.peer_data_operation_request_type) return {};
  const int t = static_cast<int>(*req.peer_data_operation_request_type);
  return PeerMessageOptions{t == 2 || t == 3 || t == 4 || t == 9, t == 3};
}

std::optional<ExtractedCiphertext> extract_ciphertext(oriel_signal::protocol::CiphertextMessage message) {
  namespace p = oriel_signal::protocol;
  if (const auto* s = std::get_if<p::SignalMessage>(&message)) {
    const auto b = s->serialized().span();
    return ExtractedCiphertext{"msg", false, std::vector<std::uint8_t>(b.begin(), b.end())};
  }
  if (const auto* s = std::get_if<p::PreKeySignalMessage>(&message)) {
    const auto b = s->serialized().span();
    return ExtractedCiphertext{"pkmsg", true, std::vector<std::uint8_t>(b.begin(), b.end())};
  }
  return std::nullopt;
}

}  // namespace oriel::send::classify
