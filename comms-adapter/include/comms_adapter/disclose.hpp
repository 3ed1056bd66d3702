#pragma once
// The first-contact disclosure: a fixed sentence put before free-form text when the
// conversation has had no successful send for more than a day. The memory is
// "disclosures.json" in a directory the caller names: {"last": {key: unix seconds}}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::disclose {

inline constexpr std::string_view kSentence =
    "[This conversation includes an AI assistant operated by Velmora; messages may be "
    "written or drafted by AI.]";
// A record protects its conversation for this many seconds less one.
inline constexpr std::uint64_t kWindowSeconds = 86'401;

struct Enforced {
  std::string text;
  bool prepended = false;
};

// The text to send: the sentence, two line breaks and `text` when the conversation `key`
// has no record or its record is too old; else `text` unchanged. Never fails or writes.
Enforced enforce(const std::filesystem::path& directory, std::string_view key, std::string text);

// Remembers now as the time of the latest successful send to `key`. The error is
// "disclosure store dir: {os error}" or "disclosure store write: {os error}".
std::expected<void, std::string> record(const std::filesystem::path& directory,
                                        std::string_view key);

// The same two operations with the wall clock given: `now` is Unix seconds, or nothing
// when the clock reads a time before the epoch.
Enforced enforce_at(const std::filesystem::path& directory, std::string_view key,
                    std::string text, std::optional<std::uint64_t> now);
std::expected<void, std::string> record_at(const std::filesystem::path& directory,
                                           std::string_view key, std::optional<std::uint64_t> now);

}  // namespace comms_adapter::disclose
