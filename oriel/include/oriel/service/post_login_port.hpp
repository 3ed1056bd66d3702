#pragma once

// PostLoginPort: what the connection asks of the post-login work once the server accepted
// a login: the post-login sequence of that login, run detached (pre-keys, the own device
// list, app-state, presence, the blocklist, the offline wait).

#include <cstdint>
#include <optional>

#include "oriel_binary/jid.hpp"

namespace oriel::client {

class PostLoginPort {
 public:
  virtual ~PostLoginPort() = default;

  // `lid` is the account's LID from the success stanza, `generation` the connection's.
  virtual void start_post_login(std::optional<oriel_binary::Jid> lid, std::uint64_t generation) = 0;
};


}  // namespace oriel::client
