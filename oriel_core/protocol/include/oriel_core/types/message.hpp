// The metadata of one message stanza (who sent it, in which chat, the server's ids and
// times) and the small closed vocabularies of message attributes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/time.hpp"

namespace oriel_proto {
struct Message;
}

namespace oriel_core::types {

// The innermost content of a message: the first present future-proof wrapper (not 58, 100,
// 104 or 126) or else the device-sent wrapper that holds a message replaces it, repeatedly.
// A reference into `message` (or `message` itself).
const oriel_proto::Message& unwrap_content(const oriel_proto::Message& message);

// How a chat addresses its members: phone numbers ("pn") or LIDs ("lid").
class AddressingMode {
 public:
  enum Value : std::uint8_t { Pn, Lid };
  constexpr AddressingMode() = default;  // Pn; for readers that fill a value in place
  constexpr AddressingMode(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "pn" or "lid" exactly; anything else fails with "unknown AddressingMode: {text}".
  static std::expected<AddressingMode, Error> try_from(std::string_view text);
  std::string_view wire_text() const { return v_ == Pn ? "pn" : "lid"; }

 private:
  Value v_ = Pn;
};
// JSON: the wire text as a string. Reading throws nlohmann::json::other_error with the
// try_from message for another string, and type_error ("invalid type: ..., expected a
// known wire enum string") for a value that is not a string.
void to_json(nlohmann::json& j, const AddressingMode& mode);
void from_json(const nlohmann::json& j, AddressingMode& mode);

// The "edit" attribute of a bot message part.
class BotEditType {
 public:
  enum Value : std::uint8_t { First, Inner, Last };
  constexpr BotEditType(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // "first", "inner" or "last"; anything else fails with "unknown BotEditType: {text}".
  static std::expected<BotEditType, Error> try_from(std::string_view text);
  std::string_view wire_text() const;

 private:
  Value v_;
};

// The "edit" attribute of a message stanza: empty, one of five known values, or any other
// text carried unchanged.
class EditAttribute {
 public:
  enum class Kind : std::uint8_t {
    Empty,         // ""
    MessageEdit,   // "1"
    PinInChat,     // "2"
    AdminEdit,     // "3"
    SenderRevoke,  // "7"
    AdminRevoke,   // "8"
    Other,
  };
  EditAttribute() = default;
  explicit EditAttribute(Kind kind) : kind_(kind) {}
  // The known value for "", "1", "2", "3", "7" or "8", else Other carrying `text`.
  static EditAttribute from_wire(std::string_view text);

  Kind kind() const { return kind_; }
  // The wire text (the carried text for Other).
  std::string to_string_val() const;

  // The edit attribute a sent message carries, from its content (after unwrapping):
  // pin "2"; edited-message wrapper (field 58) "1"; protocol revoke "7" (own key) or "8";
  // protocol edit (type 14 or an edited message) "1"; secret-encrypted edit (kind 1 or 2)
  // "1"; reaction with a key and empty text "7"; own keep-in-chat of type 2 "7"; else none.
  static std::optional<EditAttribute> infer_from_message(const oriel_proto::Message& message);

  friend bool operator==(const EditAttribute&, const EditAttribute&) = default;

 private:
  Kind kind_ = Kind::Empty;
  std::string other_;
};

// A message stanza's "category": absent, "peer", or another text.
struct MessageCategory {
  enum class Kind : std::uint8_t { Peer, Other };
  Kind kind = Kind::Peer;
  std::string other;  // the text of an Other category
  friend bool operator==(const MessageCategory&, const MessageCategory&) = default;
};

// A business's verified name as a "verified_name" child carries it. Stand-in until the
// business-notification code provides the full parse (certificate details): the attributes
// and the content bytes are read as they are.
struct VerifiedName {
  std::optional<std::string> name;
  std::optional<std::string> serial;
  std::optional<std::string> issuer;
  std::optional<std::vector<std::uint8_t>> certificate;
  friend bool operator==(const VerifiedName&, const VerifiedName&) = default;
};

// The "meta" child of a message stanza.
struct MsgMetaInfo {
  std::optional<std::string> content_type;
  std::optional<std::string> appdata;
  std::optional<std::string> target_id;
  std::optional<oriel_binary::Jid> target_sender;
  std::optional<oriel_binary::Jid> target_chat;
  friend bool operator==(const MsgMetaInfo&, const MsgMetaInfo&) = default;
};

struct ReportingToken {
  std::vector<std::uint8_t> token;
  std::uint32_t version = 1;
  friend bool operator==(const ReportingToken&, const ReportingToken&) = default;
};

// The "bot" child of a message stanza.
struct BotInfo {
  std::optional<BotEditType> edit_type;
  std::optional<std::string> edit_target_id;
  std::optional<time::UtcDateTime> sender_timestamp;
  friend bool operator==(const BotInfo&, const BotInfo&) = default;
};

struct MessageSource {
  oriel_binary::Jid chat;
  oriel_binary::Jid sender;
  bool is_from_me = false;
  bool is_group = false;
  std::optional<AddressingMode> addressing_mode;
  std::optional<oriel_binary::Jid> sender_alt;
  std::optional<oriel_binary::Jid> recipient;
  std::optional<oriel_binary::Jid> broadcast_list_owner;
  std::vector<oriel_binary::Jid> broadcast_recipients;

  // The server's copy of one of the account's own direct messages for its other devices:
  // from me, with a recipient, not in a group, newsletter or the status chat.
  bool is_self_fanout() const;
  // Sent by a bot JID in a chat that is not a bot's.
  bool is_bot_authored_non_bot_chat() const;
  friend bool operator==(const MessageSource&, const MessageSource&) = default;
};

// A message key as a received message names another (a comment's target); each part is
// optional, as on the wire.
struct TargetMessageKey {
  std::optional<std::string> remote_jid;
  std::optional<bool> from_me;
  std::optional<std::string> id;
  std::optional<std::string> participant;
  friend bool operator==(const TargetMessageKey&, const TargetMessageKey&) = default;
};

struct MessageInfo {
  std::string id;
  MessageSource source;
  std::uint32_t server_id = 0;  // 0 for none
  time::UtcDateTime timestamp{};
  std::string push_name;
  std::optional<MessageCategory> category;
  EditAttribute edit;
  bool is_offline = false;
  std::optional<std::int64_t> sts;
  std::optional<std::string> verified_level;
  std::optional<std::int64_t> verified_name_serial;
  std::optional<VerifiedName> verified_name;
  std::optional<oriel_binary::Jid> peer_recipient_pn;
  std::optional<MsgMetaInfo> meta;
  std::optional<std::vector<std::uint8_t>> reporting_tag;
  std::optional<ReportingToken> reporting_token;
  std::optional<BotInfo> bot;
  // Disappearing-message expiration in seconds, from the content when the stanza gave none.
  std::optional<std::uint32_t> ephemeral_expiration;
  // The phone's placeholder-resend request that brought this message again.
  std::optional<std::string> placeholder_resend_request_id;
  // The target of an encrypted comment.
  std::optional<TargetMessageKey> comment_target_key;

  // A status update (status-broadcast chat) more than 24 hours old by the wall clock.
  bool is_expired_status() const;
  friend bool operator==(const MessageInfo&, const MessageInfo&) = default;
};

}  // namespace oriel_core::types
