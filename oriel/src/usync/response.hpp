// Reader of the server's answer to a usync query: per-protocol states and, per returned
// user, one typed result per protocol element (or the error element the protocol carries
// instead). The answer parses whole or fails whole with one error. It is read in place
// from the borrowed node; only the texts and bytes kept are copied. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "usync/query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::usync {

// An "error" element inside a protocol element.
struct UsyncSubprotocolError {
  std::optional<std::uint16_t> code;
  std::optional<std::string> text;
  std::optional<std::uint32_t> backoff;
  friend bool operator==(const UsyncSubprotocolError&, const UsyncSubprotocolError&) = default;
};

// One child of "result".
struct UsyncProtocolState {
  UsyncProtocolKind kind;
  std::optional<UsyncSubprotocolError> error;
  std::optional<std::uint32_t> refresh;
};

// The protocol of a child of "user", named by its tag.
enum class UsyncProtocolResultTag : std::uint8_t {
  Contact = 0,
  Devices = 1,
  Status = 2,
  TextStatus = 3,
  DisappearingMode = 4,
  Business = 5,
  Picture = 6,
  Lid = 7,
  Username = 8,
  Bot = 9,
  Feature = 10,
};
std::string_view to_text(UsyncProtocolResultTag tag) noexcept;
// Any other text fails with "unknown UsyncProtocolResultTag: {}".
std::expected<UsyncProtocolResultTag, oriel_core::Error> usync_protocol_result_tag_try_from(std::string_view text);

struct UsyncDeviceResult {
  std::uint16_t id = 0;
  std::optional<std::uint32_t> key_index;
  bool is_hosted = false;
  friend bool operator==(const UsyncDeviceResult&, const UsyncDeviceResult&) = default;
};

struct UsyncDeviceListResult {
  std::optional<std::string> hash;
  std::vector<UsyncDeviceResult> devices;
};

struct UsyncKeyIndexResult {
  std::int64_t ts = 0;
  std::optional<std::int64_t> expected_ts;
  std::optional<std::vector<std::uint8_t>> signed_key_bytes;
};

struct UsyncDevicesResult {
  std::optional<UsyncDeviceListResult> device_list;
  std::optional<UsyncKeyIndexResult> key_index;
};

struct UsyncContactResult {
  std::string type;
  std::optional<std::string> username;
  std::optional<std::string> text;
};

struct UsyncStatusResult {
  std::optional<std::uint64_t> code;
  std::optional<std::int64_t> t;
  std::optional<std::string> text;
};

struct UsyncTextStatusResult {
  std::optional<std::string> text;
  std::optional<std::uint32_t> ephemeral_duration_sec;
  std::optional<std::string> last_update_time;
  std::optional<std::string> emoji;
};

struct UsyncDisappearingModeResult {
  std::uint32_t duration = 0;
  std::int64_t t = 0;
  bool ephemerality_disabled = false;
};

struct UsyncBusinessResult {
  std::optional<oriel_core::types::VerifiedName> verified_name;
};

struct UsyncPictureResult {
  std::uint64_t id = 0;
};

struct UsyncLidResult {
  std::optional<oriel_binary::Jid> lid;
};

struct UsyncUsernameResult {
  std::optional<std::string> username;
};

struct UsyncFeatureResult {
  UsyncFeature feature;
  std::string value;
};

// "unknown", "yes", "no", or any other text kept as it is.
struct UsyncBotProfessionalType {
  enum class Kind : std::uint8_t { Unknown, Yes, No, Other };
  Kind kind = Kind::Unknown;
  std::string other;
  // Never fails.
  static UsyncBotProfessionalType from(std::string_view text);
  friend bool operator==(const UsyncBotProfessionalType&, const UsyncBotProfessionalType&) = default;
};

struct UsyncBotPrompt {
  std::string emoji;
  std::string text;
};

struct UsyncBotCommand {
  std::string name;
  std::string description;
};

// The "profile" element of a "bot" result.
struct UsyncBotProfileResult {
  std::string name;
  std::string attributes;
  std::string description;
  std::string category;
  bool is_default = false;
  std::string persona_id;
  std::vector<UsyncBotPrompt> prompts;
  std::vector<UsyncBotCommand> commands;
  std::string commands_description;
  std::optional<bool> is_meta_created;
  std::optional<std::string> creator_name;
  std::optional<std::string> creator_profile_url;
  std::optional<UsyncBotProfessionalType> professional_type;
};

// One child of "user": the protocol's error, or its data. The bot profile is held boxed;
// the other alternatives are small.
struct UsyncProtocolResult {
  using Data = std::variant<UsyncContactResult, UsyncDevicesResult, UsyncStatusResult, UsyncTextStatusResult,
                            UsyncDisappearingModeResult, UsyncBusinessResult, UsyncPictureResult, UsyncLidResult,
                            UsyncUsernameResult, std::unique_ptr<UsyncBotProfileResult>,
                            std::vector<UsyncFeatureResult>>;
  UsyncProtocolResultTag tag;
  std::variant<UsyncSubprotocolError, Data> value;

  const UsyncSubprotocolError* error() const noexcept { return std::get_if<UsyncSubprotocolError>(&value); }
  // The data of alternative T, or nullptr when the result is an error or another protocol.
  template <class T>
  const T* data() const noexcept {
    const Data* d = std::get_if<Data>(&value);
    return d ? std::get_if<T>(d) : nullptr;
  }
  template <class T>
  T* data() noexcept {
    Data* d = std::get_if<Data>(&value);
    return d ? std::get_if<T>(d) : nullptr;
  }
};

// One "user" element.
struct UsyncUserResult {
  std::optional<oriel_binary::Jid> jid;
  std::optional<oriel_binary::Jid> pn_jid;
  std::vector<UsyncProtocolResult> results;

  // The first result with this tag, or nullptr.
  const UsyncProtocolResult* first(UsyncProtocolResultTag tag) const noexcept;
  UsyncProtocolResult* first(UsyncProtocolResultTag tag) noexcept;
};

struct UsyncResponse {
  std::vector<UsyncProtocolState> protocols;
  std::vector<UsyncUserResult> users;
};

// The whole answer. `node` is the "iq" result element whose child is "usync".
std::expected<UsyncResponse, oriel_core::Error> parse_usync_response(const oriel_binary::NodeRef& node);

// "usync {name} error {code|unknown}" plus ": {text}" when the text is present and not
// empty. The backoff is not shown.
std::string usync_subprotocol_error_message(std::string_view protocol_name, const UsyncSubprotocolError& error);

// The element's first "error" child, or none.
std::expected<std::optional<UsyncSubprotocolError>, oriel_core::Error> parse_subprotocol_error(
    const oriel_binary::NodeRef& element);

// One child of "user" whose tag names `tag`.
std::expected<UsyncProtocolResult, oriel_core::Error> parse_protocol_result(UsyncProtocolResultTag tag,
                                                                            const oriel_binary::NodeRef& element);

}  // namespace oriel::usync
