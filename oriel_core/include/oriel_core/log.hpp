#pragma once

// The logging facade every package logs through: one spdlog logger per target (a module
// path such as "oriel_signal::protocol::session"), sharing the sinks and level of the
// process's default logger at the time it is first asked for. A program routes all output
// by configuring the default logger before it logs.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace oriel_core::log {

std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace oriel_core::log
