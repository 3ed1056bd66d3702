#include "registry.hpp"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "fleet_home.hpp"
#include "log.hpp"
#include "text.hpp"

namespace dezuzuvu {
namespace {

using nlohmann::json;

// Tracks where the parser is so that a repeated member of the four names the registry
// reads makes the file unparsable (the plain reader would keep the last one silently).
class DuplicateGuard {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{event == json::parse_event_t::object_start,
                                frames_.empty() ? std::string() : frames_.back().key,
                                {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& top = frames_.back();
        top.key = parsed.get<std::string>();
        if (watched(top.key)) {
          for (const auto& k : top.seen)
            if (k == top.key) throw std::runtime_error(fmt::format("duplicate member \"{}\"", k));
          top.seen.push_back(top.key);
        }
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::string parent_key;  // the member under which this container sits
    std::vector<std::string> seen;
    std::string key;  // the member being read
  };
  bool watched(const std::string& key) const {
    if (frames_.size() == 1) return key == "default" || key == "identities";
    if (frames_.size() == 3 && frames_[1].parent_key == "identities" && frames_[1].object)
      return key == "route" || key == "prefix";
    return false;
  }
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<Identity> Registry::get(std::string_view name) const {
  const auto it = identities.find(std::string(name));
  if (it == identities.end()) return std::nullopt;
  Identity copy = it->second;
  copy.name = it->first;
  return copy;
}

std::string Registry::names() const {
  std::string out;
  for (const auto& [name, _] : identities) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::expected<Identity, std::string> Registry::default_web() const {
  if (auto d = get(default_name); d && d->route == "web") return *d;
  std::vector<std::string> web;
  for (const auto& [name, id] : identities)
    if (id.route == "web") web.push_back(name);
  if (web.empty())
    return std::unexpected(std::string(
        "no web identity — add one: marlo dezuzuvu id add <name> --route web"));
  if (web.size() == 1) return *get(web.front());
  return std::unexpected(fmt::format("several web identities ({}) — say which with --as <name>",
                                     fmt::join(web, ", ")));
}

Registry builtin_registry() {
  Registry r;
  r.default_name = "twilio";
  r.identities["personal"] = Identity{"personal", "web", std::nullopt};
  r.identities["twilio"] = Identity{"twilio", "twilio", std::nullopt};
  return r;
}

std::filesystem::path registry_path() { return config_dir() / "dezuzuvu-identities.json"; }

std::expected<Registry, std::string> parse_registry(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), DuplicateGuard{});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));
  const auto d = doc.find("default");
  if (d == doc.end()) return std::unexpected(std::string("missing member \"default\""));
  if (!d->is_string()) return std::unexpected(std::string("\"default\" is not a string"));
  const auto ids = doc.find("identities");
  if (ids == doc.end()) return std::unexpected(std::string("missing member \"identities\""));
  if (!ids->is_object()) return std::unexpected(std::string("\"identities\" is not an object"));
  Registry r;
  r.default_name = d->get<std::string>();
  for (const auto& [name, value] : ids->items()) {
    if (!value.is_object())
      return std::unexpected(fmt::format("identity \"{}\" is not an object", name));
    const auto route = value.find("route");
    if (route == value.end())
      return std::unexpected(fmt::format("identity \"{}\" has no \"route\"", name));
    if (!route->is_string())
      return std::unexpected(fmt::format("\"route\" of identity \"{}\" is not a string", name));
    Identity id{name, route->get<std::string>(), std::nullopt};
    if (const auto p = value.find("prefix"); p != value.end() && !p->is_null()) {
      if (!p->is_string())
        return std::unexpected(fmt::format("\"prefix\" of identity \"{}\" is not a string", name));
      id.prefix = p->get<std::string>();
    }
    r.identities[name] = std::move(id);
  }
  return r;
}

std::string serialise_registry(const Registry& registry) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  for (const auto& [name, id] : registry.identities) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["route"] = id.route;
    if (id.prefix) one["prefix"] = *id.prefix;
    ids[name] = std::move(one);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["default"] = registry.default_name;
  doc["identities"] = std::move(ids);
  return doc.dump(2) + "\n";  // throws on text that is not UTF-8
}

LoadedRegistry load_registry_detailed() {
  const auto path = registry_path();
  auto text = read_file(path);
  if (!text) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists) return {builtin_registry(), LoadedRegistry::Source::missing, {}};
    return {builtin_registry(), LoadedRegistry::Source::unusable,
            fmt::format("{} cannot be read ({})", path.string(), text.error())};
  }
  if (!is_utf8(*text))
    return {builtin_registry(), LoadedRegistry::Source::unusable,
            fmt::format("{} is not UTF-8 text", path.string())};
  auto parsed = parse_registry(*text);
  if (!parsed) {
    log::logger("dezuzuvu::registry")
        ->warn("{} is unreadable ({}) — using the built-in identities", path.string(),
               parsed.error());
    return {builtin_registry(), LoadedRegistry::Source::unusable,
            fmt::format("{} is unreadable ({})", path.string(), parsed.error())};
  }
  return {std::move(*parsed), LoadedRegistry::Source::file, {}};
}

Registry load_registry() { return load_registry_detailed().registry; }

std::expected<void, std::string> save_registry(const Registry& registry) {
  return save_config_file(registry_path(), [&] { return serialise_registry(registry); });
}

std::expected<std::optional<Identity>, std::string> named_identity(const Args& args) {
  const auto name = first_flag_value(args, "--as");
  if (!name) return std::optional<Identity>{};
  const Registry r = load_registry();
  if (auto id = r.get(*name)) return id;
  return std::unexpected(fmt::format("unknown identity '{}' — have: {}", *name, r.names()));
}

std::expected<std::pair<std::optional<Identity>, std::optional<std::string>>, std::string>
sending_identity(const Args& args) {
  auto named = named_identity(args);
  if (!named) return std::unexpected(named.error());
  std::optional<Identity> identity = *named;
  if (!identity) {
    struct stat st;
    if (::stat(registry_path().c_str(), &st) == 0) {
      const Registry r = load_registry();
      identity = r.get(r.default_name);
    }
  }
  std::optional<std::string> provider = first_flag_value(args, "--provider");
  if (!provider && identity) provider = identity->route;
  return std::pair{std::move(identity), std::move(provider)};
}

std::expected<Identity, std::string> web_identity(const Args& args) {
  auto named = named_identity(args);
  if (!named) return std::unexpected(named.error());
  if (*named) {
    if ((*named)->route == "web") return **named;
    return std::unexpected(
        fmt::format("identity '{}' is on the {} route — pair/listen/recent need a web identity",
                    (*named)->name, (*named)->route));
  }
  return load_registry().default_web();
}

namespace {

std::string list_registry(const Registry& r) {
  std::string out;
  for (const auto& [name, id] : r.identities) {
    out += name == r.default_name ? '*' : ' ';
    out += ' ';
    out += pad_right(name, 12);
    out += ' ';
    out += id.route;
    if (id.prefix) out += "  prefix " + *id.prefix;
    out += '\n';
  }
  out += "(* = default; --as <name> picks per call)\n";
  return out;
}

// A change is saved only over a file that was read whole, or where there is none: a
// file that exists but cannot be used is left for the operator to mend.
std::expected<void, std::string> save_over(const LoadedRegistry& loaded, const Registry& changed) {
  if (loaded.source == LoadedRegistry::Source::unusable)
    return std::unexpected(fmt::format("{} — not overwriting it; mend or remove the file first",
                                       loaded.problem));
  return save_registry(changed);
}

}  // namespace

VerbResult id_verb(const Args& args) {
  const LoadedRegistry loaded = load_registry_detailed();
  Registry r = loaded.registry;
  const Args pos = positionals(args);
  const std::string sub = pos.empty() ? "list" : pos[0];

  if (sub == "list") {
    return print_output(list_registry(r));
  }
  if (sub == "add") {
    if (pos.size() < 2)
      return std::unexpected(std::string("usage: id add <name> --route twilio|cloud|web [--prefix p-]"));
    const std::string& name = pos[1];
    const auto route = first_flag_value(args, "--route");
    if (!route) return std::unexpected(std::string("--route twilio|cloud|web is required"));
    if (*route != "twilio" && *route != "cloud" && *route != "web")
      return std::unexpected(
          fmt::format("unknown route '{}' (expected: twilio, cloud, web)", *route));
    if (auto ok = check_identity_name(name); !ok) return std::unexpected(ok.error());
    const auto prefix = first_flag_value(args, "--prefix");
    if (prefix && !is_utf8(*prefix))
      return std::unexpected(
          fmt::format("prefix {} is not UTF-8 text", quote_text(lossy_utf8(*prefix))));
    r.identities[name] = Identity{name, *route, prefix};
    if (auto saved = save_over(loaded, r); !saved) return std::unexpected(saved.error());
    return print_output(fmt::format("added {}\n", name));
  }
  if (sub == "rm" || sub == "remove") {
    if (pos.size() < 2) return std::unexpected(std::string("usage: id rm <name>"));
    const std::string& name = pos[1];
    if (r.identities.erase(name) == 0)
      return std::unexpected(fmt::format("no identity '{}'", name));
    if (name == r.default_name)
      r.default_name = r.identities.empty() ? std::string() : r.identities.begin()->first;
    if (auto saved = save_over(loaded, r); !saved) return std::unexpected(saved.error());
    return print_output(fmt::format("removed {}\n", name));
  }
  if (sub == "default") {
    if (pos.size() < 2) return std::unexpected(std::string("usage: id default <name>"));
    const std::string& name = pos[1];
    if (!r.identities.contains(name)) return std::unexpected(fmt::format("no identity '{}'", name));
    r.default_name = name;
    if (auto saved = save_over(loaded, r); !saved) return std::unexpected(saved.error());
    return print_output(fmt::format("default is now {}\n", name));
  }
  return std::unexpected(fmt::format("unknown: id {} (expected list, add, rm, default)", sub));
}

}  // namespace dezuzuvu
