/*
 * Pairs one sender with receivers over a shared, mutex-guarded version counter. The sender updates
 * the state under the lock and wakes waiters after releasing it, while a receiver compares the
 * version it subscribed at.
 */
#include "shutdown_watch.hpp"

namespace oriel_ws_transport::detail {

ShutdownWatchSender::ShutdownWatchSender() : state_(std::make_shared<State>()) {}

ShutdownWatchSender::~ShutdownWatchSender() {
  // A moved-from sender has no state, so only the final owner ends the watch.
  if (!state_) return;
  {
    std::lock_guard lk(state_->m);
    state_->sender_alive = false;
  }
  state_->notify.notify_waiters();
}

void ShutdownWatchSender::set(bool value) {
  {
    std::lock_guard lk(state_->m);
    state_->value = value;
    ++state_->version;
  }
  state_->notify.notify_waiters();
}

ShutdownWatchReceiver ShutdownWatchSender::subscribe() const {
  std::lock_guard lk(state_->m);
  return ShutdownWatchReceiver(state_, state_->version);
}

bool ShutdownWatchReceiver::has_changed() const {
  std::lock_guard lk(state_->m);
  // Nothing advances seen_, so true stays true.
  return state_->version != seen_ || !state_->sender_alive;
}

boost::asio::awaitable<void> ShutdownWatchReceiver::changed() {
  for (;;) {
    // Listen before checking, so a change between the check and the wait is not lost.
    auto listener = state_->notify.listen();
    if (has_changed()) break;
    co_await listener.wait();
  }
}

}  // namespace oriel_ws_transport::detail
