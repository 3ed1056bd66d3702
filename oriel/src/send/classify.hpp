#pragma once

// Content classifiers of the send pipeline (on the unwrapped content): the stanza's type and media
// type, whether decryption failures are hidden, the own-device send options and the
// ciphertext kind. Pure functions of their arguments.

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "oriel_core/types/message.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::send::classify {

// "reaction", "event", "poll", "text" or "media" (never "pay").
std::string_view stanza_type_from_message(const oriel_proto::Message& message);
// The `mediatype` attribute, or none.
std::optional<std::string_view> media_type_from_message(const oriel_proto::Message& message);

bool should_hide_decrypt_fail(const oriel_proto::Message& message);
// An edit of "1", "2", "3" or a caller-defined text hides at once; otherwise the content decides.
bool should_hide_decrypt_fail_for_send(const std::optional<oriel_core::types::EditAttribute>& edit,
                                       const oriel_proto::Message& message);

struct PeerMessageOptions {
  bool force = false;
  bool privacy_sensitive = false;
  friend bool operator==(const PeerMessageOptions&, const PeerMessageOptions&) = default;
};
PeerMessageOptions peer_message_options_from_message(const oriel_proto::Message& message);

struct ExtractedCiphertext {
  std::string_view enc_type;  // "msg" or "pkmsg"
  bool is_prekey = false;
  std::vector<std::uint8_t> bytes;
};
// Whisper and pre-key messages give their serialised bytes; other kinds give none.
std::optional<ExtractedCiphertext> extract_ciphertext(oriel_signal::protocol::CiphertextMessage message);

}  // namespace oriel::send::classify
