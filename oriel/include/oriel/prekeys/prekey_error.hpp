#pragma once

// The error of the pre-key stanzas and of reading the server's pre-key answers: one line
// of text, fixed per failure, with an optional cause.

#include "oriel_core/error.hpp"

namespace oriel::prekeys {

class PreKeyError : public oriel_core::Error {
 public:
  using oriel_core::Error::Error;
};

}  // namespace oriel::prekeys
