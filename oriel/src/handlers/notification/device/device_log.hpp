#pragma once

// The log target of the device notifications, and user keys as they appear in its lines.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "oriel/cache_store/key_text.hpp"
#include "oriel_core/log.hpp"

namespace oriel::handlers::notification::device {

inline std::shared_ptr<spdlog::logger> device_log() {
  return oriel_core::log::logger("oriel::handlers::notification::device");
}

// A user key as it may appear in a log line (phone numbers as their token).
inline std::string user_log(std::string_view user) { return cache_store::key_log_form(cache_store::key_ref(user)); }

}  // namespace oriel::handlers::notification::device
