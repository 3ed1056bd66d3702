#pragma once

// What a send branch (direct, own-device, group) hands back to the orchestration: the
// finished stanza and the side values applied after it was sent.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::send {

struct SendBranchResult {
  oriel_binary::Node stanza;
  // The group branch's sender-key bookkeeping, run once after a successful send (it logs
  // its own failures). Empty for the other branches.
  std::function<boost::asio::awaitable<void>()> skdm_update;
  // The sender under which the message secret is stored (group branch).
  std::optional<oriel_binary::Jid> secret_sender;
  std::optional<std::string> phash;
  // A lock the group branch holds until the send's bookkeeping is done.
  std::optional<oriel_core::sync::Mutex::Guard> held_guard;
  std::optional<std::array<std::uint8_t, 32>> message_secret;
  bool issue_tc_token = false;
};

// Awaits the chosen branch. A coroutine frame is one heap allocation already, so the box
// is the awaitable itself.
template <class T>
boost::asio::awaitable<T> box_send_branch(boost::asio::awaitable<T> branch) {
  co_return co_await std::move(branch);
}

}  // namespace oriel::send
