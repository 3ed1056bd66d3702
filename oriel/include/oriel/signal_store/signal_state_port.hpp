#pragma once

// SignalStatePort: what the connection's teardown asks of the Signal store: the
// connection's last flush (the cache cleared only once it is stored), or the dirty cache
// dropped unsaved when messages whose state it holds were not committed.

#include <boost/asio/awaitable.hpp>

namespace oriel::signal_store {

class SignalStatePort {
 public:
  virtual ~SignalStatePort() = default;
  virtual boost::asio::awaitable<void> end_connection_state(bool drop_unsaved) = 0;
};

}  // namespace oriel::signal_store
