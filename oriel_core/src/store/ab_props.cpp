#include "oriel_core/store/ab_props.hpp"

#include <optional>

#include "oriel_core/text/parse_int.hpp"

namespace oriel_core::store {

namespace {

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool ab_prop_flag_value(std::string_view value) noexcept {
  return value == "1" || eq_ignore_ascii_case(value, "true") || eq_ignore_ascii_case(value, "enabled");
}

AbPropsCache::AbPropsCache() : tracked_(std::begin(kTrackedAbPropCodes), std::end(kTrackedAbPropCodes)) {}

boost::asio::awaitable<bool> AbPropsCache::is_enabled(AbProp prop) const {
  std::optional<bool> stored;
  {
    auto guard = co_await lock_.read();
    if (auto it = values_.find(prop.code); it != values_.end()) stored = ab_prop_flag_value(it->second);
  }
  if (stored) co_return *stored;
  const bool* flag = std::get_if<bool>(&prop.default_value);
  co_return flag != nullptr && *flag;
}

boost::asio::awaitable<std::int64_t> AbPropsCache::get_int(AbProp prop) const {
  const std::int64_t* number = std::get_if<std::int64_t>(&prop.default_value);
  const std::int64_t fallback = number != nullptr ? *number : 0;
  std::optional<std::int64_t> parsed;
  {
    auto guard = co_await lock_.read();
    if (auto it = values_.find(prop.code); it != values_.end()) {
      if (auto v = text::parse_int<std::int64_t>(it->second)) parsed = *v;
    }
  }
  co_return parsed.value_or(fallback);
}

boost::asio::awaitable<void> AbPropsCache::apply_props(std::vector<std::pair<std::uint32_t, std::string>> props,
                                                       bool delta_update) {
  auto guard = co_await lock_.write();
  if (!delta_update) values_.clear();
  for (auto& [code, value] : props) {
    if (tracked_.contains(code)) values_.insert_or_assign(code, std::move(value));
  }
  if (!delta_update) seeded_.store(true, std::memory_order_release);
}

}  // namespace oriel_core::store
