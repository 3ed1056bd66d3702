#pragma once

// FlushScope: counts the tasks whose work a flushing disconnect must wait for (an ack on
// its way out, a receipt being sent). Each tracked task holds a FlushGuard; closing the
// scope refuses new guards, and a flush waits until the live guards reach zero.
//
// Shared (std::shared_ptr); every member may be used from any thread. Guards keep the
// scope alive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::client {

class FlushScope;

// One tracked task. Move-only; dropping it (or release) counts the task as done.
class FlushGuard {
 public:
  FlushGuard() = default;
  FlushGuard(FlushGuard&& o) noexcept : scope_(std::move(o.scope_)) {}
  FlushGuard& operator=(FlushGuard&& o) noexcept;
  ~FlushGuard() { release(); }
  void release();
  explicit operator bool() const { return scope_ != nullptr; }

 private:
  friend class FlushScope;
  explicit FlushGuard(std::shared_ptr<FlushScope> scope) : scope_(std::move(scope)) {}
  std::shared_ptr<FlushScope> scope_;
};

class FlushScope : public std::enable_shared_from_this<FlushScope> {
 public:
  static std::shared_ptr<FlushScope> create() { return std::shared_ptr<FlushScope>(new FlushScope()); }

  // A guard unless the scope is closed.
  std::optional<FlushGuard> try_track();
  // Refuses new guards from now on.
  void close();
  // Accepts guards again (at each connect).
  void reopen();
  bool is_closed() const;
  std::size_t live() const;
  // Completes when no guard is alive, or after `limit` on `rt`'s clock; true when the count
  // reached zero. `rt` must outlive the awaitable.
  boost::asio::awaitable<bool> wait_idle(oriel_core::runtime::Runtime& rt, oriel_core::Duration limit);
  // Runs `task` as a detached task on `rt`, tracked by a guard until it completes. On a
  // closed scope the task is dropped without ever being started.
  void spawn(oriel_core::runtime::Runtime& rt, oriel_core::runtime::Task task);
  // A teardown's close and wait: refuses new guards, then waits up to `budget` for the live
  // ones; on time-out logs "FlushScope timed out with {} pending task(s)" (warn) and lets
  // the tasks run on. True when the count reached zero. `rt` must outlive the awaitable.
  boost::asio::awaitable<bool> close_and_wait(oriel_core::runtime::Runtime& rt, oriel_core::Duration budget);

 private:
  friend class FlushGuard;
  FlushScope() = default;
  void done();

  // Bit 0: closed; the bits above: the live guards. One word, so a guard is taken and
  // refused without a lock (one per ack), and a close is never passed by a late guard.
  static constexpr std::uint64_t kClosed = 1;
  static constexpr std::uint64_t kOneGuard = 2;
  std::atomic<std::uint64_t> state_{0};
  oriel_core::sync::Notify idle_;
};

}  // namespace oriel::client
