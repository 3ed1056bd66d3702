#pragma once
// The verb dispatcher and the texts it prints itself.
//
// The verbs split in two: the local ones (help, status, id, allow, inbox, recent) read and
// write the fleet's files only, and the network ones (send, template, check,
// webhook-verify, listen, pair) also link the TLS, crypto and client code. The program a
// user runs holds the local verbs alone, so that they start in little more than any
// process takes, and hands a network verb to the full program beside it.

#include <string_view>

#include "verb_result.hpp"

namespace dezuzuvu {

// The help text, without its final line break.
extern const std::string_view kHelpText;

// The one-line description printed by --describe.
extern const std::string_view kDescription;

// The full program's file name, which the program a user runs executes for a network verb
// from its own directory.
inline constexpr std::string_view kNetworkProgram = "marlo-dezuzuvu-net";

// Whether `verb` is one of the network verbs.
bool is_network_verb(std::string_view verb);

// Runs a local verb, help or --describe (an unknown verb is an error): `arguments` is the
// process's argument list without the program name, verb first.
VerbResult run_local(const Args& arguments);

// Runs any verb: the network ones here, the others through `run_local`.
VerbResult run(const Args& arguments);

// A process's body: logging from the environment, then `run_verb` on the arguments after
// the program name; prints an error text as "marlo-dezuzuvu: {text}" and answers the exit
// status.
int run_process(int argc, char** argv, VerbResult (*run_verb)(const Args&));

// The full program's entry: `run_process` with `run`.
int main_entry(int argc, char** argv);

}  // namespace dezuzuvu
