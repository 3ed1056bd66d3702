#pragma once
// The command line's logger: one line per record on standard error,
// "[{LEVEL} {target}] {message}", written whole under a lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace dezuzuvu::log {

enum class Level { off, error, warn, info, debug, trace };

// A level name compared without regard to case ("off" ... "trace").
std::optional<Level> parse_level(std::string_view name);

// The level from MARLO_DEZUZUVU_LOG; when that is unset or not UTF-8, from LOG_LEVEL;
// warn when the value read is missing or not a level name.
Level level_from_environment();

// The line written for one record, line break included.
std::string format_line(Level level, std::string_view target, std::string_view message);

// Routes every logger made by `logger()` (and spdlog's default logger) to standard
// error in the line format above and sets the maximum level.
void install(Level level);

// The logger of one target (a module path such as "dezuzuvu::registry"), created on first
// use; safe from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace dezuzuvu::log
