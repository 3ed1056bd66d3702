#include "oriel_core/runtime.hpp"

namespace oriel_core::runtime {

AbortHandle::AbortHandle(AbortHandle&& o) noexcept : callback_(o.take()) {}

AbortHandle& AbortHandle::operator=(AbortHandle&& o) noexcept {
  if (this != &o) {
    Callback incoming = o.take();
    abort();  // the task this handle owned so far
    std::lock_guard lk(mutex_);
    callback_ = std::move(incoming);
  }
  return *this;
}

AbortHandle::Callback AbortHandle::take() {
  std::lock_guard lk(mutex_);
  return std::exchange(callback_, nullptr);
}

void AbortHandle::abort() {
  // The callback runs under the mutex so a concurrent detach cannot slip in between.
  std::lock_guard lk(mutex_);
  Callback cb = std::exchange(callback_, nullptr);
  if (cb) cb();
}

void AbortHandle::detach() && {
  Callback dropped = take();
}

void Runtime::spawn_detached(Task f) { spawn(std::move(f)).detach(); }

boost::asio::awaitable<bool> Runtime::sleep_unless_cancelled(Duration d) { return detail::sleep_or_aborted(sleep(d)); }

boost::asio::awaitable<bool> detail::sleep_or_aborted(Task wait) {
  try {
    co_await std::move(wait);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

}  // namespace oriel_core::runtime
