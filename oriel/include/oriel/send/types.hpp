#pragma once

// The records of the public send call and the pipeline behind it: caller options, the
// options every sender hands to the orchestration, the result, the send instant, and the
// send and group errors with their conversions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/msg_secret/send_instant.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::send {

enum class StanzaType : std::uint8_t { Text, Media, Reaction, Poll, Event, Pay };
// "text", "media", "reaction", "poll", "event", "pay".
std::string_view wire_text(StanzaType t) noexcept;

// What the caller of the public send may set. Owned by the caller, moved into the call.
struct SendOptions {
  std::vector<oriel_binary::Node> extra_stanza_nodes;
  std::optional<std::string> message_id;  // empty is refused; absent: a new id
  std::optional<std::uint32_t> ephemeral_expiration;  // 0: no timer
  bool refresh_group_info = false;
  bool refresh_devices = false;
  std::optional<StanzaType> stanza_type;
};

// Unix seconds of one send (declared beside the outbound secret that carries it).
using msg_secret::SendInstant;

// What every sender hands to the orchestration. Owns the nodes and the edit; the message
// id is borrowed and must outlive the send.
struct SendPipelineOptions {
  std::optional<SendInstant> send_instant;
  std::vector<oriel_binary::Node> extra_stanza_nodes;
  std::optional<oriel_core::types::EditAttribute> edit;
  std::optional<std::string_view> message_id;
  bool peer = false;
  bool refresh_group_info = false;
  bool refresh_devices = false;
  bool skip_recent_cache = false;
  std::optional<StanzaType> stanza_type;
};

struct SendResult {
  std::string message_id;
  oriel_binary::Jid to;  // exactly as the caller gave it
};

// The error of the group features.
class GroupError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Iq, Mex, InvalidRequest, DescriptionConflict, Internal };
  static GroupError iq(request::IqError e);
  // A MEX query failure; its text is the message, the failure the cause.
  static GroupError mex(std::shared_ptr<const oriel_core::Error> e);
  static GroupError invalid_request(std::string text);  // "invalid group request: {}"
  static GroupError description_conflict();             // "the group description changed since it was read"
  static GroupError internal(std::shared_ptr<const oriel_core::Error> e);
  Kind kind() const noexcept { return kind_; }
  // InvalidRequest: the text without the prefix.
  const std::string& request_text() const noexcept { return text_; }

 private:
  GroupError(Kind k, std::string message, std::shared_ptr<const oriel_core::Error> cause = {})
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(k) {}
  Kind kind_;
  std::string text_;
};

// The error of every send. Client, Iq and Internal keep the wrapped error as the cause.
class SendError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Client, NotLoggedIn, Iq, InvalidRequest, Internal };
  static SendError client(request::ClientError e);        // the client error's text
  static SendError not_logged_in();                       // "client is not logged in"
  static SendError iq(request::IqError e);                // "IQ request failed: {}"
  static SendError invalid_request(std::string text);     // "invalid send request: {}"
  static SendError internal(std::shared_ptr<const oriel_core::Error> e);  // the error's text

  // NotLoggedIn and Iq map to their own kinds; every other client error becomes Client.
  static SendError from_client_error(request::ClientError e);
  // Iq and InvalidRequest map across, Internal is classified again, the rest is Internal.
  static SendError from_group_error(GroupError e);
  // Tests for a SendError, GroupError, ClientError, IqError in that order, also beneath
  // one context layer (a plain Error whose cause is one of them); else Internal.
  static SendError from_any_error(std::shared_ptr<const oriel_core::Error> e);

  Kind kind() const noexcept { return kind_; }
  // InvalidRequest: the text without the prefix.
  const std::string& request_text() const noexcept { return text_; }

 private:
  SendError(Kind k, std::string message, std::shared_ptr<const oriel_core::Error> cause = {})
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(k) {}
  Kind kind_;
  std::string text_;
};

// Refuses the first node tagged "enc", "plaintext", "participants" or "device-identity".
std::expected<void, SendError> validate_extra_stanza_nodes(std::span<const oriel_binary::Node> nodes);

}  // namespace oriel::send
