#pragma once

// GroupInfoPort: what the retry handling asks of the group subsystem: a group's metadata,
// from the cache, else the server; with `refresh` always the server.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::cache_store {
struct GroupInfo;
}  // namespace oriel::cache_store

namespace oriel::groups {

class GroupInfoPort {
 public:
  using Result = std::expected<std::shared_ptr<const cache_store::GroupInfo>, oriel_core::Error>;

  virtual ~GroupInfoPort() = default;

  virtual boost::asio::awaitable<Result> query_group_info(oriel_binary::Jid group, bool refresh) = 0;
};


}  // namespace oriel::groups
