#pragma once
// The identity registry: the named numbers the fleet can speak as, each on one route
// with an optional credential prefix, stored in config/dezuzuvu-identities.json.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "verb_result.hpp"

namespace dezuzuvu {

struct Identity {
  std::string name;                   // the registry key; not stored inside the object
  std::string route;                  // "twilio", "cloud" or "web" (hand edits may hold any text)
  std::optional<std::string> prefix;  // credential prefix; none = unprefixed names
  bool operator==(const Identity&) const = default;
};

struct Registry {
  std::string default_name;                    // may name no identity
  std::map<std::string, Identity> identities;  // byte-wise name order

  // A copy of the identity stored under exactly `name`.
  std::optional<Identity> get(std::string_view name) const;
  // The default when it is on the web route, else the only web identity; errors when
  // there is none or several.
  std::expected<Identity, std::string> default_web() const;
  // All names in order, joined by ", ".
  std::string names() const;
};

// "personal" (web) and "twilio" (twilio), default "twilio".
Registry builtin_registry();

// fleet_home()/config/dezuzuvu-identities.json.
std::filesystem::path registry_path();

// Parses the file's text: strict JSON, required "default" and "identities", a repeated
// "default", "identities", "route" or "prefix" member fails. Error: the reader's message.
std::expected<Registry, std::string> parse_registry(std::string_view text);

// The file's exact written form, final line break included.
std::string serialise_registry(const Registry& registry);

// What loading found.
struct LoadedRegistry {
  Registry registry;
  enum class Source { file, missing, unusable } source;
  std::string problem;  // for `unusable`: why the file could not be used
};

// The registry from its file; the built-in one when the file is missing (silently) or
// cannot be used (a warning is logged when it does not parse).
LoadedRegistry load_registry_detailed();
Registry load_registry();

// Writes the registry through a temporary file and a rename.
std::expected<void, std::string> save_registry(const Registry& registry);

// The identity named by --as (none without the flag); unknown names fail.
std::expected<std::optional<Identity>, std::string> named_identity(const Args& args);

// The identity and the route text of `send` and `template`.
std::expected<std::pair<std::optional<Identity>, std::optional<std::string>>, std::string>
sending_identity(const Args& args);

// The identity of the web-route verbs and of inbox/recent.
std::expected<Identity, std::string> web_identity(const Args& args);

// The `id` verb: list, add, rm/remove, default.
VerbResult id_verb(const Args& args);

}  // namespace dezuzuvu
