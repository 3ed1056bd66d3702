/*
 * Keeps a JSON file of times by key and uses it to decide whether a text gets a fixed sentence put
 * in front. The enforcing half only reads the file and reports whether it prepended; the recording
 * half rewrites it, so a key's window starts when a caller records, not when it enforces. Nothing
 * is cached between calls: each one loads the file again.
 */
#include "comms_adapter/disclose.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "oriel_core/time.hpp"

namespace comms_adapter::disclose {
namespace {

using Store = std::map<std::string, std::uint64_t>;
constexpr const char* kFileName = "disclosures.json";

// Whole seconds of the process-wide wall clock; nothing before the epoch.
std::optional<std::uint64_t> wall_clock_now() {
  const std::int64_t ms = oriel_core::time::time_provider().now_millis();
  // Checked before the division, since -500 / 1000 is 0 and would pass for the epoch itself.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms / 1000);
}

// Parses a store; a repeated top-level "last", a non-object, or a time that is not an
// unsigned integer make the whole file unusable (no records).
std::optional<Store> parse_store(const std::string& content) {
  // The parsed object keeps one value per key, so a repeat can only be seen while parsing. Object
  // starts raise the depth first, which puts the members of the outermost object at depth 1; a
  // "last" nested deeper is not counted.
  int depth = 0;
  int last_members = 0;
  bool repeated = false;
  auto callback = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) ++depth;
    if (event == E::object_end) --depth;
    if (event == E::key && depth == 1 && value == "last" && ++last_members > 1) repeated = true;
    (void)d;
    return true;
  };
  auto json = nlohmann::json::parse(content, callback, /*allow_exceptions=*/false);
  if (json.is_discarded() || repeated || !json.is_object()) return std::nullopt;
  Store store;
  auto it = json.find("last");
  // An object without "last" is a valid store with no records.
  if (it == json.end()) return store;
  if (!it->is_object()) return std::nullopt;
  for (const auto& [key, time] : it->items()) {
    // One bad entry, such as -1, 1.5 or "5", rejects the whole store, not just its key.
    if (!time.is_number_unsigned()) return std::nullopt;
    store[key] = time.get<std::uint64_t>();
  }
  return store;
}

Store load(const std::filesystem::path& directory) {
  std::ifstream in(directory / kFileName, std::ios::binary);
  // A file that cannot be opened gives the same empty store as an unusable one, so every key then
  // counts as never recorded and the sentence is prepended.
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_store(buffer.str()).value_or(Store{});
}

std::string written_form(const Store& store) {
  nlohmann::json last = nlohmann::json::object();
  for (const auto& [key, time] : store) last[key] = time;
  nlohmann::json doc = nlohmann::json::object();
  doc["last"] = std::move(last);
  // The replace handler writes U+FFFD for ill-formed UTF-8 in a key, where the default handler
  // would throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string os_message(int err) { return std::generic_category().message(err); }

}  // namespace

// A key without a record always prepends. With a record at 1000, a clock at 1000 + kWindowSeconds
// prepends again; a clock at 900 counts as 0 elapsed instead of wrapping to a huge unsigned
// difference.
Enforced enforce_at(const std::filesystem::path& directory, std::string_view key,
                    std::string text, std::optional<std::uint64_t> now) {
  const Store store = load(directory);
  const auto it = store.find(std::string(key));
  bool prepend = true;
  if (it != store.end()) {
    // A record in the future counts as just now; a clock before the epoch never prepends.
    prepend = now.has_value() && (*now > it->second ? *now - it->second : 0) >= kWindowSeconds;
  }
  if (!prepend) return {std::move(text), false};
  std::string out;
  out.reserve(kSentence.size() + 2 + text.size());
  out.append(kSentence).append("\n\n").append(text);
  return {std::move(out), true};
}

std::expected<void, std::string> record_at(const std::filesystem::path& directory,
                                           std::string_view key,
                                           std::optional<std::uint64_t> now) {
  Store store = load(directory);
  // Without a usable time 0 is stored, so a later working clock measures the whole time since the
  // epoch as elapsed.
  store[std::string(key)] = now.value_or(0);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected("disclosure store dir: " + ec.message());

  // Written beside the store and renamed over it, so a reader never sees half a file.
  const auto target = directory / kFileName;
  // The process id keeps two processes off the same temporary file, and sharing the directory
  // keeps the rename within one file system.
  const auto temp = directory / (std::string(kFileName) + ".tmp." + std::to_string(::getpid()));
  const std::string content = written_form(store);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("disclosure store write: " + os_message(errno));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Pushes out buffered bytes now, so a failed write shows in the stream state before the
    // rename.
    out.flush();
    if (!out) {
      // Saved first because the removal may change errno.
      const int err = errno;
      std::filesystem::remove(temp, ec);
      return std::unexpected("disclosure store write: " + os_message(err));
    }
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    // A separate code, so the cleanup does not overwrite the rename error reported below.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected("disclosure store write: " + ec.message());
  }
  return {};
}

Enforced enforce(const std::filesystem::path& directory, std::string_view key, std::string text) {
  return enforce_at(directory, key, std::move(text), wall_clock_now());
}

std::expected<void, std::string> record(const std::filesystem::path& directory,
                                        std::string_view key) {
  return record_at(directory, key, wall_clock_now());
}

}  // namespace comms_adapter::disclose
