#pragma once

// ConnectionCorePeer: what the tests read of a connection core's internals, which its
// public calls do not hand out. For tests only; every call may come from any task.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/connection_core.hpp"

namespace oriel::testing {

class ConnectionCorePeer {
 public:
  // The message semaphore in force and its generation (the count of replacements).
  static std::pair<std::uint64_t, std::shared_ptr<oriel_core::sync::Semaphore>> read_message_semaphore(
      const client::ConnectionCore& core) {
    std::lock_guard lk(core.semaphore_m_);
    return {core.message_semaphore_generation_.load(), core.message_semaphore_};
  }
  // The prefix of the core's request ids.
  static const std::string& unique_id(const client::ConnectionCore& core) { return core.unique_id_; }
  // The current connection's socket (a new reference) or NotConnected. Reads only the slot.
  static boost::asio::awaitable<std::expected<std::shared_ptr<socket::NoiseSocket>, client::ClientError>>
  get_noise_socket(client::ConnectionCore& core) {
    auto socket = core.fields_.socket();
    if (!socket) co_return std::unexpected(client::ClientError::not_connected());
    co_return socket;
  }
};

}  // namespace oriel::testing
