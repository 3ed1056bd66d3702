// Nacks: the "ack" stanza with an error code by which the client refuses a received
// stanza, built from a message's info or from the received node; and the attribute helper
// and error of stanza responses. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::nack {

// Why a stanza is refused; Unknown carries any other code.
class NackReason {
 public:
  enum Value : std::uint8_t {
    StaleGroupAddressingMode,      // 421
    NewChatMessagesCapped,         // 475
    ParsingError,                  // 487
    UnrecognizedStanza,            // 488
    UnrecognizedStanzaClass,       // 489
    UnrecognizedStanzaType,        // 490
    InvalidProtobuf,               // 491
    InvalidHostedCompanionStanza,  // 493
    MissingMessageSecret,          // 495
    SignalErrorOldCounter,         // 496
    MessageDeletedOnPeer,          // 499
    UnhandledError,                // 500
    UnsupportedAdminRevoke,        // 550
    UnsupportedLIDGroup,           // 551
    DBOperationFailed,             // 552
    Unknown,
  };
  constexpr NackReason(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  static constexpr NackReason unknown(std::uint32_t code) { return NackReason(Unknown, code); }

  constexpr Value value() const { return value_; }
  std::uint32_t code() const;
  // The variant name; Unknown as Unknown(n).
  std::string debug() const;
  // The reason named by its variant name (as the ports pass it); any other name is
  // UnhandledError.
  static NackReason from_name(std::string_view name);
  friend bool operator==(const NackReason& a, const NackReason& b) {
    return a.value_ == b.value_ && (a.value_ != Unknown || a.code_ == b.code_);
  }

 private:
  constexpr NackReason(Value v, std::uint32_t code) : value_(v), code_(code) {}
  Value value_;
  std::uint32_t code_ = 0;
};

// The error of building a nack or another response to a received stanza.
class StanzaResponseError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { MissingAttribute, MissingLocalIdentity, UnsupportedStanzaClass, Encode, Client };
  static StanzaResponseError missing_attribute(std::string_view name);
  static StanzaResponseError missing_local_identity();
  static StanzaResponseError unsupported_stanza_class();
  static StanzaResponseError encode();
  // Keeps the client error as the cause; the text is the client error's own.
  static StanzaResponseError client(const oriel_core::Error& error);

  Kind kind() const noexcept { return kind_; }
  // The attribute of MissingAttribute; empty otherwise.
  const std::string& attribute() const noexcept { return attribute_; }

 private:
  StanzaResponseError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause = {})
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::string attribute_;
};

// The attribute's text (a JID value as its text form); missing or empty text is
// MissingAttribute(name).
std::expected<std::string, StanzaResponseError> required_stanza_attr(const oriel_binary::NodeRef& node,
                                                                    std::string_view name);

// What a nack takes from the thing it refuses.
struct NackSource {
  std::string class_name;
  std::string id;
  oriel_binary::Jid to;
  std::optional<oriel_binary::Jid> participant;
  std::optional<std::string> stanza_type;

  // From a message's info: class "message", the chat, the sender for a group message or
  // status post. The info keeps no stanza type, so none is sent.
  static std::expected<NackSource, StanzaResponseError> from_message(const oriel_core::types::MessageInfo& info);
  // From a received node: its tag ("message", "receipt" or "notification"; any tag for
  // UnrecognizedStanza), its required "id" and "from", its "participant" and "type".
  static std::expected<NackSource, StanzaResponseError> from_node(const oriel_binary::NodeRef& node,
                                                                  NackReason reason);
};

// The "ack" node: class, id, from (the own phone-number JID), to, error, [participant],
// [type], and for InvalidProtobuf with a failure reason a "meta" child carrying it.
oriel_binary::Node build_nack_node(const NackSource& source, const oriel_binary::Jid& from, NackReason reason,
                                   std::optional<std::int32_t> failure_reason);

// The nack of a received node or of a message, for an account whose own phone-number JID
// is `own_pn`; without one (not paired yet) the build fails with MissingLocalIdentity.
std::expected<oriel_binary::Node, StanzaResponseError> build_stanza_nack(const oriel_binary::NodeRef& node,
                                                                         const std::optional<oriel_binary::Jid>& own_pn,
                                                                         NackReason reason,
                                                                         std::optional<std::int32_t> failure_reason);
std::expected<oriel_binary::Node, StanzaResponseError> build_message_nack(
    const oriel_core::types::MessageInfo& info, const std::optional<oriel_binary::Jid>& own_pn, NackReason reason,
    std::optional<std::int32_t> failure_reason);

}  // namespace oriel::nack
