#pragma once

// The typed reading of the server's `failure` stanza (the login refused): the reason
// number, the optional details and the texts the server wants shown at a logout. The
// stanza is read through its attribute texts, so this module needs no node type.
// Plain values; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oriel_core::stanza {

// The texts of a logout notice, each as the server sent it.
struct LogoutMessage {
  std::optional<std::string> header;
  std::optional<std::string> subtext;
  std::optional<std::string> locale;
  friend bool operator==(const LogoutMessage&, const LogoutMessage&) = default;
};

struct ConnectFailureStanza {
  // The "reason" number, kept only below 2^31 (the caller maps it to its meaning).
  std::optional<std::uint32_t> reason;
  std::optional<std::string> location;
  // Kept only below 2^31.
  std::optional<std::int32_t> code;
  // Seconds, as sent.
  std::optional<std::uint64_t> expire;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<std::string> logout_message_header;
  std::optional<std::string> logout_message_subtext;
  std::optional<std::string> logout_message_locale;

  // The text of the attribute named by the argument, or none when the stanza lacks it.
  using AttrLookup = std::function<std::optional<std::string>(std::string_view)>;

  // Never fails: an absent or malformed attribute counts as absent; numbers are unsigned
  // decimal (an optional leading '+').
  static ConnectFailureStanza parse(const AttrLookup& attr);

  // Present when a header or a subtext is; none for a locale alone.
  std::optional<LogoutMessage> logout_message() const;
};

}  // namespace oriel_core::stanza
