#pragma once

#include <string>
#include <string_view>

namespace oriel_signal::detail {

// `s` in double quotes with quotes, backslashes and control characters escaped, as the
// debug forms of texts show them.
std::string debug_quoted(std::string_view s);

}  // namespace oriel_signal::detail
