#pragma once

// Opening a received secret-encrypted add-on into content the rest of the client already
// understands: finding the envelope and its target, naming the target's sender, opening it
// with the add-on ciphers, the per-kind fix-ups, the edit window, and the rewrite of a
// decrypted message edit into the legacy edit form (a ProtocolMessage of type MESSAGE_EDIT).
//
// Pure functions, callable from any thread; the only side effects are log lines (target
// "oriel::features::message_edit"), which never carry payload, IV, secret or plaintext.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/addon_cipher.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::addon {

// The kinds of sealed content; the value is one byte and the debug form is the name.
enum class SecretEncKind : std::uint8_t {
  EventEdit = 0,
  MessageEdit = 1,
  PollEdit = 2,
  PollAddOption = 3,
  EncReaction = 4,
  EncComment = 5,
};

std::string_view kind_name(SecretEncKind kind) noexcept;
// The key-derivation use case that opens `kind`.
AddonUseCase use_case_of(SecretEncKind kind) noexcept;

// A well-formed envelope: payload, the 12-byte IV, the target's key and the kind.
struct SecretEnvelope {
  std::vector<std::uint8_t> payload;
  std::array<std::uint8_t, kIvLen> iv{};
  oriel_proto::MessageKey target_key;
  SecretEncKind kind = SecretEncKind::MessageEdit;
};

namespace message_edit {

// The envelope of `message`: field 82 first (types 1, 2, 4, 5; any other type, or none,
// gives nothing without looking further), else the encrypted reaction (56), else the
// encrypted comment (71).
std::optional<SecretEnvelope> extract_secret_encrypted(const oriel_proto::Message& message);

// An envelope when key, payload and IV are present and the IV is 12 bytes; otherwise
// nothing and the "malformed" warning.
std::optional<SecretEnvelope> secret_envelope(SecretEncKind kind, const std::optional<oriel_proto::MessageKey>& key,
                                              const std::optional<std::vector<std::uint8_t>>& payload,
                                              const std::optional<std::vector<std::uint8_t>>& iv);

// A target key field that does not parse as a JID, with the field's name.
struct TargetSenderError {
  oriel_binary::JidError error;
  std::string_view field;  // "participant" or "remoteJid"
};

// Who sent the target: its `participant`, else `own` (without device) for a from-me key,
// else its `remote_jid`; nothing when the key names none.
std::expected<std::optional<oriel_binary::Jid>, TargetSenderError> resolve_target_sender(
    const oriel_proto::MessageKey& key, const oriel_binary::Jid& own);

// Opens `payload` for `kind` under the two senders' texts without device. A reaction comes
// back as a Message holding only that reaction; a comment or edit as its decrypted Message.
std::expected<oriel_proto::Message, AddonError> decrypt_secret_encrypted(ByteSpan payload, ByteSpan iv, ByteSpan secret,
                                                                         SecretEncKind kind, std::string_view target_id,
                                                                         const oriel_binary::Jid& target_sender,
                                                                         const oriel_binary::Jid& modifier);

// The per-kind fix-ups of a decrypted add-on: a reaction without a key takes the
// envelope's target key; a comment takes the received message's secret when the received
// message carries one and the comment has none of its own.
void apply_kind_fixups(SecretEncKind kind, oriel_proto::Message& decrypted, const SecretEnvelope& envelope,
                       const oriel_proto::Message& received);

inline constexpr std::int64_t kEditWindowSecs = 1200;

// Whether an edit made at `edit_ts` of a message sent at `parent_ts` (Unix seconds; 0 =
// unknown, no window) may be applied. Logs the debug "outside the window" line when not.
bool edit_within_window(std::string_view message_id, std::int64_t edit_ts, std::int64_t parent_ts);

// The legacy edit form of a decrypted edit: a Message holding only a ProtocolMessage with
// the decrypted one's key, type MESSAGE_EDIT, its edited message (moved) and its field 15.
// Nothing when the decrypted message has no ProtocolMessage with an edited message.
std::optional<oriel_proto::Message> rewrap_as_legacy_edit(oriel_proto::Message decrypted);

}  // namespace message_edit

}  // namespace oriel::addon
