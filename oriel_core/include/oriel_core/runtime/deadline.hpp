#pragma once

// A callback at a deadline on a runtime's clock that can be called off cheaply: on this
// program's runtimes it is a bare timer (virtual on a manual-clock runtime), with no task,
// and calling it off throws nothing and leaves nothing queued on the clock. Meant for waits
// that almost always end before their deadline, where racing a sleep would cost a task and
// an unwound cancellation each time.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel_core::runtime {

class Deadline {
 public:
  using Fire = std::move_only_function<void()>;

  // No deadline: cancel does nothing.
  Deadline() = default;
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&& o) noexcept;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { cancel(); }

  // Runs `fire` on `ex` once `d` has passed on the clock of `rt` (fixed by this call),
  // unless cancelled first. On another Runtime it is a task of its own, spawned on `rt`,
  // that sleeps and then runs `fire`.
  // Call from a thread that runs `rt` (as for `rt.sleep`).
  static Deadline start(Runtime& rt, boost::asio::any_io_executor ex, Duration d, Fire fire);

  // Calls the deadline off. A `fire` that was already due may still run once, so it must
  // be safe to run late; it never runs twice. Call from the executor that started it.
  void cancel() noexcept;

  struct State;

 private:
  explicit Deadline(std::shared_ptr<State> st) : state_(std::move(st)) {}
  std::shared_ptr<State> state_;
};

}  // namespace oriel_core::runtime
