#pragma once

// The text form under which a cache key reaches an external store, and the form in which
// it may appear in a log line. Text keys name users (phone numbers among them), so their
// log form is always the process's phone-number token; a JID's log form replaces a
// phone-number user by that token.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "oriel_binary/jid.hpp"

namespace oriel::cache_store {

// Text keys unchanged; numbers in decimal digits; a JID in its text form.
inline std::string key_text(std::string_view k) { return std::string(k); }
std::string key_text(std::uint32_t k);
inline std::string key_text(const oriel_binary::Jid& k) { return k.to_string(); }

// A borrowed key of any kind, for log lines formed only when they are written.
using KeyRef = std::variant<std::string_view, std::uint32_t, const oriel_binary::Jid*>;
inline KeyRef key_ref(std::string_view k) { return k; }
inline KeyRef key_ref(std::uint32_t k) { return k; }
inline KeyRef key_ref(const oriel_binary::Jid& k) { return &k; }

std::string key_log_form(const KeyRef& k);

}  // namespace oriel::cache_store
