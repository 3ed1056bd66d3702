#pragma once

// A service with state that lives with one connection: the core's teardown drops it, in
// the order the services were built.

#include <boost/asio/awaitable.hpp>

namespace oriel::client {

class ConnectionScopedPort {
 public:
  virtual ~ConnectionScopedPort() = default;
  virtual boost::asio::awaitable<void> drop_connection_scoped() = 0;
};

}  // namespace oriel::client
