#pragma once
// How every verb reads its arguments.

#include <optional>
#include <string>
#include <string_view>

#include "verb_result.hpp"

namespace dezuzuvu {

// True for the flags whose value is the next argument (--as, --lang, --param, --phone,
// --route, --prefix, --timeout, --provider).
bool takes_value(std::string_view flag);

// The positional arguments: every argument except flags (anything of two or more
// characters starting with "--") and the values that follow value-taking flags.
Args positionals(const Args& args);

// Every value given for one value-taking flag, in order. The argument after an exact
// match is its value whatever it looks like.
Args flag_values(const Args& args, std::string_view flag);

// The first value of a flag, if any.
std::optional<std::string> first_flag_value(const Args& args, std::string_view flag);

// True when the exact text is among the arguments (flags without a value).
bool has_flag(const Args& args, std::string_view flag);

// The ASCII digits 0-9 of a text, in order; everything else is dropped.
std::string normalise(std::string_view text);

}  // namespace dezuzuvu
