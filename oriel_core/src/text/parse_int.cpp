/*
 * Gives each integer-parsing error kind a fixed English message; the returned view points to a
 * string literal, so it stays valid after the error object is gone.
 */
#include "oriel_core/text/parse_int.hpp"

namespace oriel_core::text {

std::string_view ParseIntError::message() const noexcept {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      return "number too large to fit in target type";
    case Kind::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

}  // namespace oriel_core::text
