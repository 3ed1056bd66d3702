#include "oriel/device_registry/user_lookup_keys.hpp"

#include <fmt/format.h>

#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/redaction.hpp"

namespace oriel::device_registry {

using oriel_binary::Server;

std::array<std::pair<std::string_view, Server>, 4> UserLookupKeys::signal_namespaces() const {
  const std::string_view lid = first_;
  const std::string_view pn = kind_ == Kind::Unknown ? std::string_view(first_) : std::string_view(pn_);
  return {{{pn, Server::Pn}, {lid, Server::Lid}, {pn, Server::Hosted}, {lid, Server::HostedLid}}};
}

std::string UserLookupKeys::debug_text() const {
  using oriel_core::text::debug_str;
  using oriel_core::text::phone_token;
  switch (kind_) {
    case Kind::LidWithPn:
      return fmt::format("LidWithPn {{ lid: {}, pn: {} }}", debug_str(first_), debug_str(phone_token(pn_)));
    case Kind::PnWithLid:
      return fmt::format("PnWithLid {{ lid: {}, pn: {} }}", debug_str(first_), debug_str(phone_token(pn_)));
    case Kind::Unknown:
      break;
  }
  return fmt::format("Unknown {{ user: {} }}", debug_str(phone_token(first_)));
}

boost::asio::awaitable<UserLookupKeys> resolve_lookup_keys(std::shared_ptr<const lid_pn_cache::LidPnCache> cache,
                                                           std::string user) {
  if (auto pn = co_await cache->get_phone_number(user)) co_return UserLookupKeys::lid_with_pn(user, std::move(*pn));
  if (auto lid = co_await cache->get_current_lid(user)) co_return UserLookupKeys::pn_with_lid(std::move(*lid), user);
  co_return UserLookupKeys::unknown(std::move(user));
}

boost::asio::awaitable<std::vector<UserLookupKeys>> resolve_lookup_keys_many(
    std::shared_ptr<const lid_pn_cache::LidPnCache> cache, std::vector<std::string> users) {
  std::vector<std::string_view> views(users.begin(), users.end());
  auto phones = co_await cache->get_phone_numbers(views);
  // The users with no phone number, asked for their current LID at once.
  std::vector<std::string_view> unpaired;
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (!phones[i]) unpaired.push_back(views[i]);
  }
  std::vector<std::optional<std::string>> lids;
  if (!unpaired.empty()) lids = co_await cache->get_current_lids(unpaired);
  std::vector<UserLookupKeys> out;
  out.reserve(users.size());
  std::size_t next_lid = 0;
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (phones[i]) {
      out.push_back(UserLookupKeys::lid_with_pn(std::move(users[i]), std::move(*phones[i])));
      continue;
    }
    auto& lid = lids[next_lid++];
    if (lid) {
      out.push_back(UserLookupKeys::pn_with_lid(std::move(*lid), std::move(users[i])));
    } else {
      out.push_back(UserLookupKeys::unknown(std::move(users[i])));
    }
  }
  co_return out;
}

boost::asio::awaitable<UserLookupKeys> resolve_lookup_keys_for_jid(std::shared_ptr<const lid_pn_cache::LidPnCache> cache,
                                                                   oriel_binary::Jid jid) {
  std::string user(jid.user_view());
  if (jid.server == Server::Pn) {
    if (auto lid = co_await cache->get_current_lid(user)) co_return UserLookupKeys::pn_with_lid(std::move(*lid), user);
    co_return UserLookupKeys::unknown(std::move(user));
  }
  if (jid.server == Server::Lid) {
    if (auto pn = co_await cache->get_phone_number(user)) co_return UserLookupKeys::lid_with_pn(user, std::move(*pn));
    co_return UserLookupKeys::unknown(std::move(user));
  }
  co_return co_await resolve_lookup_keys(std::move(cache), std::move(user));
}

}  // namespace oriel::device_registry
