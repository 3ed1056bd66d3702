#include "args.hpp"

#include <algorithm>
#include <array>

namespace dezuzuvu {

bool takes_value(std::string_view flag) {
  static constexpr std::array<std::string_view, 8> kValueFlags = {
      "--as", "--lang", "--param", "--phone", "--route", "--prefix", "--timeout", "--provider"};
  return std::ranges::find(kValueFlags, flag) != kValueFlags.end();
}

Args positionals(const Args& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() >= 2 && a.starts_with("--")) {
      if (takes_value(a)) ++i;  // skip its value
      continue;
    }
    out.push_back(a);
  }
  return out;
}

Args flag_values(const Args& args, std::string_view flag) {
  Args out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i] == flag && i + 1 < args.size()) {
      out.push_back(args[i + 1]);
      i += 2;
    } else {
      i += 1;
    }
  }
  return out;
}

std::optional<std::string> first_flag_value(const Args& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

bool has_flag(const Args& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

std::string normalise(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

}  // namespace dezuzuvu
