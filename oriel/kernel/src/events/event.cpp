#include "oriel/events/event.hpp"

#include <fmt/format.h>

namespace oriel::events {

ConnectFailureReason ConnectFailureReason::from_code(std::uint32_t code) noexcept {
  switch (code) {
    case 400: return {Generic, code};
    case 401: return {LoggedOut, code};
    case 402: return {TempBanned, code};
    case 403: return {AccountLocked, code};
    case 405: return {ClientOutdated, code};
    case 406: return {UnknownLogout, code};
    case 409: return {BadUserAgent, code};
    case 413: return {CatExpired, code};
    case 414: return {CatInvalid, code};
    case 415: return {NotFound, code};
    case 418: return {ClientUnknown, code};
    case 500: return {InternalServerError, code};
    case 501: return {Experimental, code};
    case 503: return {ServiceUnavailable, code};
    default: return {Unknown, code};
  }
}

std::string ConnectFailureReason::debug() const {
  static constexpr const char* kNames[] = {
      "Generic",    "LoggedOut",     "TempBanned", "AccountLocked",       "ClientOutdated",
      "UnknownLogout", "BadUserAgent", "CatExpired", "CatInvalid",        "NotFound",
      "ClientUnknown", "InternalServerError", "Experimental", "ServiceUnavailable"};
  if (value_ == Unknown) return fmt::format("Unknown({})", raw_);
  return kNames[value_];
}

}  // namespace oriel::events
