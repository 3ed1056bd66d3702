#pragma once

// Shared helpers of session encryption and decryption: their logger, the address text of
// log lines, and the mapping of state errors.

#include <algorithm>
#include <string>

#include "log.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_core/text/redaction.hpp"

namespace oriel_signal::protocol::detail {

inline const std::shared_ptr<spdlog::logger>& session_cipher_log() {
  static const auto logger =
      ::oriel_signal::detail::logger("oriel_signal::protocol::session_cipher");
  return logger;
}

// Session set-up lines (initiator from a bundle, responder from a pre-key message).
inline const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto logger = ::oriel_signal::detail::logger("oriel_signal::protocol::session");
  return logger;
}

// Address text for log lines: the user of a phone-number address (digits, alone or before
// ":device" and "@" with a phone-number server) is written as its per-process token.
inline std::string address_for_log(const ProtocolAddress& address) {
  const std::string_view name = address.name();
  const std::size_t user_end = std::min(name.find_first_of(":@"), name.size());
  const std::string_view user = name.substr(0, user_end);
  bool phone = !user.empty();
  for (char c : user) phone = phone && c >= '0' && c <= '9';
  if (phone && user_end < name.size()) {
    const std::size_t at = name.find('@');
    const std::string_view server = at == std::string_view::npos ? "" : name.substr(at + 1);
    phone = server == "c.dezuzuvu.net" || server == "s.dezuzuvu.net";
  }
  if (!phone) return std::string(address.as_str());
  return oriel_core::text::phone_token(user) + std::string(address.as_str().substr(user_end));
}

inline SignalProtocolError structure_error(const InvalidSessionError& e) {
  return SignalProtocolError::invalid_session_structure(e.text);
}

}  // namespace oriel_signal::protocol::detail

namespace oriel_signal::protocol::session_cipher {

// The logger of the decryption files, by its short name.
inline constexpr auto& log = detail::session_cipher_log;

}  // namespace oriel_signal::protocol::session_cipher
