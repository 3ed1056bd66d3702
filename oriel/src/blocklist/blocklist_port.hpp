#pragma once

// BlocklistPort: what the login sequence asks of the blocklist subsystem: the account's
// blocklist fetched from the server.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/error.hpp"

namespace oriel::blocklist {

class BlocklistPort {
 public:
  using Result = std::expected<void, oriel_core::Error>;

  virtual ~BlocklistPort() = default;

  virtual boost::asio::awaitable<Result> fetch() = 0;
};

}  // namespace oriel::blocklist
