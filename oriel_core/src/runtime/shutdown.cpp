#include <boost/asio/steady_timer.hpp>

#include "oriel_core/runtime.hpp"

namespace oriel_core::runtime {

ShutdownSignal ShutdownNotifier::signal() const { return ShutdownSignal(inner_); }

void ShutdownNotifier::notify() const {
  inner_->fired.store(true, std::memory_order_release);
  inner_->waiters.notify_waiters();
}

namespace {

boost::asio::awaitable<void> wait_registered(std::shared_ptr<detail::ShutdownInner> inner, sync::Notify::Listener l,
                                             bool fired) {
  (void)inner;  // keeps the flag alive even when every notifier and signal is gone
  if (!fired) co_await l.wait();
}

boost::asio::awaitable<void> wait_forever() {
  // Parks on a timer that never expires, so cancellation and runtime shutdown still end it.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> wait_for_shutdown(const ShutdownSignal& signal) {
  if (!signal.inner_) return wait_forever();
  auto listener = signal.inner_->waiters.listen();
  bool fired = signal.inner_->fired.load(std::memory_order_acquire);
  return wait_registered(signal.inner_, std::move(listener), fired);
}

}  // namespace oriel_core::runtime
