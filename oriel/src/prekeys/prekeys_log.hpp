#pragma once

// The log targets of the pre-key upload, fetch and digest routines, of the account's own
// sender-key state and of the session set-up.

#include <memory>

#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel::prekeys {

namespace detail {

inline const std::shared_ptr<spdlog::logger>& prekeys_log() {
  static const auto logger = oriel_core::log::logger("oriel::prekeys");
  return logger;
}

}  // namespace detail

inline const std::shared_ptr<spdlog::logger>& sender_keys_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::sender_keys");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& sessions_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::sessions");
  return logger;
}

}  // namespace oriel::prekeys
