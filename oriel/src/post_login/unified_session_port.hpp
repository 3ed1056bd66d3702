#pragma once

// UnifiedSessionPort: what linking asks of the post-login work after a link: the
// unified-session announcement, sent again.

#include <boost/asio/awaitable.hpp>

namespace oriel::post_login {

class UnifiedSessionPort {
 public:
  virtual ~UnifiedSessionPort() = default;
  // Sends the unified-session ib stanza unless the same id was sent last; failures are
  // logged.
  virtual boost::asio::awaitable<void> send_unified_session() = 0;
};

}  // namespace oriel::post_login
