#pragma once

// The per-process token that stands for a phone number (or any other personal text) in
// log lines: equal texts give equal tokens within one process, so lines can be correlated,
// and nothing outside the process can map a token back to its text.

#include <cstdint>
#include <string>
#include <string_view>

namespace oriel_core::text {

// A keyed 64-bit hash of `text` under a random key drawn once per process.
std::uint64_t observe_token(std::string_view text);

// "pn#" and the 16 lower-case hex digits of the token of `phone`: the form every package
// writes in place of a phone-number user.
std::string phone_token(std::string_view phone);

}  // namespace oriel_core::text
