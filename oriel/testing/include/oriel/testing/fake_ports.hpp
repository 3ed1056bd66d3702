#pragma once

// Fakes of the client's ports that tests share.

#include <cstdint>
#include <functional>
#include <optional>

#include "oriel/service/post_login_port.hpp"

namespace oriel::testing {

// In place of the post-login sequence: `on_start` when set, else nothing, so a login ends
// at its success stanza.
struct FakePostLogin final : client::PostLoginPort {
  using Call = std::function<void(std::optional<oriel_binary::Jid> lid, std::uint64_t generation)>;
  explicit FakePostLogin(Call on_start = {}) : on_start(std::move(on_start)) {}
  void start_post_login(std::optional<oriel_binary::Jid> lid, std::uint64_t generation) override {
    if (on_start) on_start(std::move(lid), generation);
  }
  Call on_start;
};

}  // namespace oriel::testing
