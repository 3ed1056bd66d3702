#pragma once
// A one-value watch over a boolean, reduced to what the reader task needs: the sender sets
// a value, the receiver learns that it changed or that the sender is gone.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/sync/notify.hpp"

namespace oriel_ws_transport::detail {

class ShutdownWatchReceiver;

// The sending side. Destroying it counts as a change for the receiver.
class ShutdownWatchSender {
 public:
  ShutdownWatchSender();
  ShutdownWatchSender(ShutdownWatchSender&&) noexcept = default;
  ShutdownWatchSender& operator=(ShutdownWatchSender&&) noexcept = delete;
  ~ShutdownWatchSender();

  // Stores `value` and wakes the receiver, whether or not it still listens.
  void set(bool value);
  ShutdownWatchReceiver subscribe() const;

  struct State {
    std::mutex m;
    std::uint64_t version = 0;
    bool value = false;
    bool sender_alive = true;
    oriel_core::sync::Notify notify;
  };

 private:
  std::shared_ptr<State> state_;
};

// The receiving side, owned by one task.
class ShutdownWatchReceiver {
 public:
  // Whether a value was set since subscribing, or the sender is gone.
  bool has_changed() const;
  // Completes once has_changed() holds (at once if it already does). The receiver must stay
  // alive until the returned awaitable completes; cancelling it loses nothing.
  boost::asio::awaitable<void> changed();

 private:
  friend class ShutdownWatchSender;
  ShutdownWatchReceiver(std::shared_ptr<ShutdownWatchSender::State> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<ShutdownWatchSender::State> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace oriel_ws_transport::detail
