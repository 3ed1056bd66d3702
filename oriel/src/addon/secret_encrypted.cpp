/*
 * Turns a received message that carries a sealed add-on into a plain Message. Extraction picks the
 * sealed member and passes its fields through one shared check, giving an envelope whose target
 * key then serves to name the target's sender. Decryption takes that sender, the add-on's author
 * and the kind, which selects the cipher call and key label. The fix-ups need the decrypted
 * message together with the envelope and the received message, so they come after opening. The
 * edit window check and the legacy rewrite are separate steps that depend on no state kept here.
 */
#include "addon/secret_encrypted.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"

namespace oriel::addon {

namespace {
const std::string kTarget = "oriel::features::message_edit";
}  // namespace

std::string_view kind_name(SecretEncKind kind) noexcept {
  switch (kind) {
    case SecretEncKind::EventEdit: return "EventEdit";
    case SecretEncKind::MessageEdit: return "MessageEdit";
    case SecretEncKind::PollEdit: return "PollEdit";
    case SecretEncKind::PollAddOption: return "PollAddOption";
    case SecretEncKind::EncReaction: return "EncReaction";
    case SecretEncKind::EncComment: return "EncComment";
  }
  // Reached for a value outside the enumerators, which gives an empty name. As the switch has no
  // default label, a compiler can warn when a new kind is not handled.
  return {};
}

AddonUseCase use_case_of(SecretEncKind kind) noexcept {
  switch (kind) {
    case SecretEncKind::EventEdit: return AddonUseCase::EventEdit;
    case SecretEncKind::MessageEdit: return AddonUseCase::MessageEdit;
    case SecretEncKind::PollEdit: return AddonUseCase::PollEdit;
    case SecretEncKind::PollAddOption: return AddonUseCase::PollAddOption;
    case SecretEncKind::EncReaction: return AddonUseCase::EncReaction;
    case SecretEncKind::EncComment: return AddonUseCase::EncComment;
  }
  return AddonUseCase::MessageEdit;
}

namespace message_edit {

std::optional<SecretEnvelope> secret_envelope(SecretEncKind kind, const std::optional<oriel_proto::MessageKey>& key,
                                              const std::optional<std::vector<std::uint8_t>>& payload,
                                              const std::optional<std::vector<std::uint8_t>>& iv) {
  // The length test must come before the copy below, which reads exactly 12 bytes from the vector
  // whatever its size.
  if (key && payload && iv && iv->size() == kIvLen) {
    SecretEnvelope env;
    env.payload = *payload;
    std::copy_n(iv->begin(), kIvLen, env.iv.begin());
    env.target_key = *key;
    env.kind = kind;
    return env;
  }
  // The logged id is empty both when the key is missing and when the key has no id, so the warning
  // alone does not tell these apart.
  std::optional<std::string> target_id = key ? key->id : std::nullopt;
  std::optional<std::size_t> iv_len = iv ? std::optional<std::size_t>(iv->size()) : std::nullopt;
  oriel_core::log::logger(kTarget)->warn(
      "secret_encrypted_message {} malformed: target_id={} has_payload={} iv_len={} (expected 12)", kind_name(kind),
      oriel_core::text::debug_option(target_id), payload.has_value(), oriel_core::text::debug_option(iv_len));
  return std::nullopt;
}

std::optional<SecretEnvelope> extract_secret_encrypted(const oriel_proto::Message& message) {
  using Type = oriel_proto::SecretEncryptedMessage::Field4Enum;
  if (message.secret_encrypted_message) {
    const auto& m = *message.secret_encrypted_message;
    // A missing or unlisted type ends the search silently; the malformed warning is logged for a
    // recognised kind with bad fields.
    if (!m.kind) return std::nullopt;
    SecretEncKind kind;
    switch (*m.kind) {
      case Type::EVENT_EDIT: kind = SecretEncKind::EventEdit; break;
      case Type::MESSAGE_EDIT: kind = SecretEncKind::MessageEdit; break;
      case Type::POLL_EDIT: kind = SecretEncKind::PollEdit; break;
      case Type::POLL_ADD_OPTION: kind = SecretEncKind::PollAddOption; break;
      default: return std::nullopt;
    }
    return secret_envelope(kind, m.target_key, m.payload, m.iv);
  }
  if (message.enc_reaction_message) {
    const auto& m = *message.enc_reaction_message;
    return secret_envelope(SecretEncKind::EncReaction, m.target_key, m.payload, m.iv);
  }
  if (message.enc_comment_message) {
    const auto& m = *message.enc_comment_message;
    return secret_envelope(SecretEncKind::EncComment, m.target_key, m.payload, m.iv);
  }
  return std::nullopt;
}

std::expected<std::optional<oriel_binary::Jid>, TargetSenderError> resolve_target_sender(
    const oriel_proto::MessageKey& key, const oriel_binary::Jid& own) {
  // A participant that is present decides the result: if it does not parse, the call fails and
  // does not fall back to from_me or remote_jid. The parsed JID may still carry a device, which
  // decrypt_secret_encrypted strips.
  if (key.participant) {
    auto j = oriel_binary::Jid::from_str(*key.participant);
    if (!j) return std::unexpected(TargetSenderError{j.error(), "participant"});
    return std::optional(*j);
  }
  // An absent from_me counts as false, so such a key goes on to remote_jid.
  if (key.from_me.value_or(false)) return std::optional(own.to_non_ad());
  if (key.remote_jid) {
    auto j = oriel_binary::Jid::from_str(*key.remote_jid);
    if (!j) return std::unexpected(TargetSenderError{j.error(), "remoteJid"});
    return std::optional(*j);
  }
  return std::optional<oriel_binary::Jid>();
}

std::expected<oriel_proto::Message, AddonError> decrypt_secret_encrypted(ByteSpan payload, ByteSpan iv, ByteSpan secret,
                                                                         SecretEncKind kind, std::string_view target_id,
                                                                         const oriel_binary::Jid& target_sender,
                                                                         const oriel_binary::Jid& modifier) {
  // Both texts go into the key derivation, so a device left in either would give another key and a
  // failed tag check. They are named locals because the calls below, and AddonContext, hold views
  // into them.
  const std::string target_text = target_sender.to_non_ad_string();
  const std::string modifier_text = modifier.to_non_ad_string();
  switch (kind) {
    case SecretEncKind::EncReaction: {
      auto r = reaction::decrypt_reaction_with_secret(payload, iv, secret, target_id, target_text, modifier_text);
      if (!r) return std::unexpected(std::move(r.error()));
      // The reaction cipher yields a bare ReactionMessage; wrapping it lets callers handle one
      // result type for all kinds.
      oriel_proto::Message out;
      out.reaction_message.emplace() = std::move(*r);
      return out;
    }
    case SecretEncKind::EncComment:
      return comment::decrypt_comment_with_secret(payload, iv, secret, target_id, target_text, modifier_text);
    // The four edit kinds land here. The call is not recursive: its five arguments select the
    // overload from addon_cipher.hpp, which takes an AddonUseCase.
    default:
      return decrypt_secret_encrypted(payload, iv, secret, use_case_of(kind),
                                      AddonContext{target_id, target_text, modifier_text, use_case_of(kind)});
  }
}

void apply_kind_fixups(SecretEncKind kind, oriel_proto::Message& decrypted, const SecretEnvelope& envelope,
                       const oriel_proto::Message& received) {
  // A key already inside the decrypted reaction is kept, even if it differs from the envelope's.
  if (kind == SecretEncKind::EncReaction) {
    if (decrypted.reaction_message && !decrypted.reaction_message->key) {
      decrypted.reaction_message->key = envelope.target_key;
    }
    return;
  }
  if (kind == SecretEncKind::EncComment) {
    if (!received.message_context_info || !received.message_context_info->message_secret) return;
    // The context info is created only once there is a secret to store, so a comment received
    // without one stays unchanged. Edit kinds pass through this function untouched.
    auto& ctx = decrypted.message_context_info ? *decrypted.message_context_info
                                               : decrypted.message_context_info.emplace();
    if (!ctx.message_secret) ctx.message_secret = received.message_context_info->message_secret;
  }
}

bool edit_within_window(std::string_view message_id, std::int64_t edit_ts, std::int64_t parent_ts) {
  // Zero and negative parent times both mean no window, so any edit time is accepted.
  if (parent_ts < 1) return true;
  // Saturating: a parent time near the maximum never wraps into the past.
  const bool outside = parent_ts > INT64_MAX - kEditWindowSecs ? false : edit_ts >= parent_ts + kEditWindowSecs;
  // The end of the window is exclusive: for a parent sent at 1000, an edit at 2199 passes and one
  // at 2200 is dropped. An edit dated before its parent passes too.
  if (!outside) return true;
  oriel_core::log::logger(kTarget)->debug(
      "[msg:{}] secret edit authored outside the {}s window (editTs={}, parentTs={}); dropping", message_id,
      kEditWindowSecs, edit_ts, parent_ts);
  return false;
}

std::optional<oriel_proto::Message> rewrap_as_legacy_edit(oriel_proto::Message decrypted) {
  // Both members are tested before anything is moved out, and the lines below rely on them being
  // present.
  if (!decrypted.protocol_message || !decrypted.protocol_message->edited_message) return std::nullopt;
  auto& source = *decrypted.protocol_message;
  // Starting from an empty Message drops whatever else the decrypted one held, such as its
  // message_context_info.
  oriel_proto::Message out;
  auto& pm = out.protocol_message.emplace();
  pm.key = std::move(source.key);
  // Set regardless of the type the decrypted ProtocolMessage had.
  pm.type = oriel_proto::ProtocolMessage::Type::MESSAGE_EDIT;
  pm.edited_message = std::move(source.edited_message);
  pm.field_15 = source.field_15;
  return out;
}

}  // namespace message_edit

}  // namespace oriel::addon
