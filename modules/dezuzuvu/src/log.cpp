#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "text.hpp"

namespace dezuzuvu::log {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Writes each record whole while holding the sink's mutex, so lines of different threads
// never interleave.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line =
        format_line(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::sinks::sink> shared_sink() {
  static const auto sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

Level level_from_environment() {
  const char* own = std::getenv("MARLO_DEZUZUVU_LOG");
  const char* value = (own && is_utf8(own)) ? own : nullptr;
  if (!value) {
    const char* conventional = std::getenv("LOG_LEVEL");
    if (conventional && is_utf8(conventional)) value = conventional;
  }
  if (!value) return Level::warn;
  return parse_level(value).value_or(Level::warn);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(target.size() + message.size() + 10);
  line += '[';
  line += level_name(level);
  line += ' ';
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void install(Level level) {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("dezuzuvu", shared_sink()));
  spdlog::set_level(to_spdlog(level));
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto made = std::make_shared<spdlog::logger>(target, shared_sink());
  // Room for one more sink before any thread logs through it (a test's log capture).
  made->sinks().reserve(made->sinks().size() + 1);
  try {
    spdlog::initialize_logger(made);  // takes the process-wide level
  } catch (const spdlog::spdlog_ex&) {
    if (auto raced = spdlog::get(target)) return raced;
  }
  return made;
}

}  // namespace dezuzuvu::log
