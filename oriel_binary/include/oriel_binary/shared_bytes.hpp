// SharedBytes lives in oriel_core (the transport carries it too); the codec names it here.
#pragma once

#include "oriel_core/types/shared_bytes.hpp"

namespace oriel_binary {

using SharedBytes = oriel_core::SharedBytes;

}  // namespace oriel_binary
