#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace oriel_core::sync {

// Wakes tasks that wait for "something changed". A task registers first (listen), then
// checks its condition, then waits on the listener, so a notification sent between the
// check and the wait is never lost.
//
// Cancellation: a wait that is cancelled completes with operation_aborted and leaves the
// listener registered (it may wait again). A listener woken by notify_one that is destroyed
// before its wait observed the wake passes the wake on to the next listener, so no
// notify_one is lost. Destroying the Notify completes pending waits with
// operation_aborted. All members may be used from any thread.
class Notify {
  struct Core;
  struct Node;

 public:
  // A registration. Move-only; owned by one task at a time. A default-constructed listener
  // belongs to no Notify: its wait() completes at once.
  class Listener {
   public:
    Listener() = default;
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&& o) noexcept;
    ~Listener();

    // Completes once this listener has been notified (at once if it already was). The
    // listener must stay alive until the returned awaitable completes.
    boost::asio::awaitable<void> wait();
    bool is_notified() const;

   private:
    friend class Notify;
    Listener(std::shared_ptr<Core> core, std::shared_ptr<Node> node);
    void release();
    static void mark_observed(Core& core, Node& node);
    std::shared_ptr<Core> core_;
    std::shared_ptr<Node> node_;
  };

  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers a listener now. If a notify_one permit is stored, the listener takes it and is
  // notified at once.
  Listener listen();
  // Wakes every listener registered at this moment. Stores nothing for later listeners.
  void notify_waiters();
  // Wakes the oldest registered listener not yet woken; with none, stores one permit for
  // the next listen() (permits do not accumulate).
  void notify_one();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace oriel_core::sync
