#pragma once
// The `status` verb: which send route is configured, without printing any secret.

#include "verb_result.hpp"

namespace dezuzuvu {

// status [--as <name>] [--json]. Exit status 1 when no API route is complete.
VerbResult status_verb(const Args& args);

}  // namespace dezuzuvu
