#include "allowlist.hpp"

#include <cstdio>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "fleet_home.hpp"
#include "log.hpp"
#include "text.hpp"

namespace dezuzuvu {
namespace {

std::string_view match_key(std::string_view digits) {
  return digits.size() > 9 ? digits.substr(digits.size() - 9) : digits;
}

}  // namespace

std::filesystem::path allowlist_path() { return config_dir() / "dezuzuvu-allow.json"; }

std::expected<AllowList, std::string> parse_allowlist(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_array()) return std::unexpected(std::string("expected a JSON array"));
  AllowList list;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_string())
      return std::unexpected(fmt::format("element {} is not a string", i));
    std::string digits = normalise(doc[i].get<std::string>());
    if (!digits.empty()) list.push_back(std::move(digits));
  }
  return list;
}

std::string serialise_allowlist(const AllowList& list) {
  return nlohmann::json(list).dump(2) + "\n";
}

AllowList allowlist(std::string* problem) {
  const auto path = allowlist_path();
  auto text = read_file(path);
  if (!text) {
    struct stat st;
    if (problem && ::stat(path.c_str(), &st) == 0)
      *problem = fmt::format("{} cannot be read ({})", path.string(), text.error());
    return {};
  }
  if (!is_utf8(*text)) {
    if (problem) *problem = fmt::format("{} is not UTF-8 text", path.string());
    return {};
  }
  auto parsed = parse_allowlist(*text);
  if (!parsed) {
    log::logger("dezuzuvu::allowlist")
        ->warn("{} is not a JSON array of numbers ({}) — refusing everybody", path.string(),
               parsed.error());
    if (problem)
      *problem = fmt::format("{} is not a JSON array of numbers ({})", path.string(), parsed.error());
    return {};
  }
  return std::move(*parsed);
}

std::expected<void, std::string> write_allowlist(const std::filesystem::path& path,
                                                 const AllowList& list) {
  return save_config_file(path, [&] { return serialise_allowlist(list); });
}

bool is_allowed(std::string_view sender, const AllowList& list) {
  if (list.empty()) return false;
  // The sender's last nine digits, gathered from the end: match_key(normalise(sender))
  // without building the whole digit string for every message.
  char last[9];
  std::size_t n = 0;
  for (auto it = sender.rbegin(); it != sender.rend() && n < sizeof last; ++it)
    if (*it >= '0' && *it <= '9') last[sizeof last - ++n] = *it;
  if (n == 0) return false;
  const std::string_view key(last + sizeof last - n, n);
  for (const auto& entry : list)
    if (match_key(entry) == key) return true;
  return false;
}

VerbResult allow_verb(const Args& args) {
  std::string problem;
  AllowList list = allowlist(&problem);
  const Args pos = positionals(args);
  const std::string sub = pos.empty() ? "list" : pos[0];
  // A file that exists but could not be used is never replaced by an edit.
  const auto save = [&]() -> std::expected<void, std::string> {
    if (!problem.empty())
      return std::unexpected(
          fmt::format("{} — not overwriting it; mend or remove the file first", problem));
    return write_allowlist(allowlist_path(), list);
  };

  if (sub == "list") {
    if (list.empty()) {
      return print_output(
          "(empty — nobody may command the fleet over DezuzUvu)\n"
          "add yourself: marlo dezuzuvu allow add <your number>\n");
    }
    std::string out;
    for (const auto& e : list) out += "+" + e + "\n";
    return print_output(out);
  }
  if (sub == "add") {
    if (pos.size() < 2) return std::unexpected(std::string("usage: dezuzuvu allow add <number>"));
    const std::string digits = normalise(pos[1]);
    if (digits.empty())
      return std::unexpected(fmt::format("{} has no digits in it", quote_text(pos[1])));
    if (is_allowed(digits, list)) {
      return print_output(fmt::format("+{} was already allowed\n", digits));
    }
    list.push_back(digits);
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return print_output(fmt::format("allowed +{}\n", digits));
  }
  if (sub == "rm" || sub == "remove") {
    if (pos.size() < 2) return std::unexpected(std::string("usage: dezuzuvu allow rm <number>"));
    const std::string digits = normalise(pos[1]);
    const std::string key(match_key(digits));
    const auto removed = std::erase_if(list, [&](const std::string& e) { return match_key(e) == key; });
    if (removed == 0) return std::unexpected(fmt::format("{} was not on the list", pos[1]));
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return print_output(fmt::format("removed {}\n", pos[1]));
  }
  return std::unexpected(fmt::format("unknown: allow {} (expected list, add, rm)", sub));
}

}  // namespace dezuzuvu
