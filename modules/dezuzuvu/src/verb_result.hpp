#pragma once
// The answer every verb gives the dispatcher, and the argument list it receives.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace dezuzuvu {

// The verb's arguments: everything after the verb word, in order.
using Args = std::vector<std::string>;

// An exit status (nothing printed for it) or a one-line error text, which the entry
// point prints as "marlo-dezuzuvu: {text}" and turns into exit status 1.
using VerbResult = std::expected<std::uint8_t, std::string>;

}  // namespace dezuzuvu
