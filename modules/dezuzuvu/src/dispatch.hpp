#pragma once
// The verb dispatcher and the texts it prints itself.

#include <string_view>

#include "verb_result.hpp"

namespace dezuzuvu {

// The help text, without its final line break.
extern const std::string_view kHelpText;

// The one-line description printed by --describe.
extern const std::string_view kDescription;

// Runs one verb: `arguments` is the process's argument list without the program name,
// verb first. Help and --describe are answered here; every other verb is passed the
// arguments after the verb word.
VerbResult run(const Args& arguments);

// The process entry: logging from the environment, then `run`; prints an error text as
// "marlo-dezuzuvu: {text}" and answers the exit status.
int main_entry(int argc, char** argv);

}  // namespace dezuzuvu
