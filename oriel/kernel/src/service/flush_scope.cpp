#include "oriel/service/flush_scope.hpp"

namespace oriel::client {

namespace asio = boost::asio;

FlushGuard& FlushGuard::operator=(FlushGuard&& o) noexcept {
  if (this != &o) {
    release();
    scope_ = std::move(o.scope_);
  }
  return *this;
}

void FlushGuard::release() {
  if (auto scope = std::move(scope_)) scope->done();
}

std::optional<FlushGuard> FlushScope::try_track() {
  std::uint64_t cur = state_.load(std::memory_order_relaxed);
  do {
    if ((cur & kClosed) != 0) return std::nullopt;
  } while (!state_.compare_exchange_weak(cur, cur + kOneGuard, std::memory_order_acq_rel, std::memory_order_relaxed));
  return FlushGuard(shared_from_this());
}

void FlushScope::close() { state_.fetch_or(kClosed, std::memory_order_acq_rel); }

void FlushScope::reopen() { state_.fetch_and(~kClosed, std::memory_order_acq_rel); }

bool FlushScope::is_closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

std::size_t FlushScope::live() const { return static_cast<std::size_t>(state_.load(std::memory_order_acquire) / kOneGuard); }

void FlushScope::done() {
  // Called once per guard, which was counted when it was taken.
  const std::uint64_t before = state_.fetch_sub(kOneGuard, std::memory_order_acq_rel);
  if (before < 2 * kOneGuard) idle_.notify_waiters();
}

namespace {
asio::awaitable<void> wait_until_idle(std::shared_ptr<FlushScope> scope, oriel_core::sync::Notify* idle) {
  for (;;) {
    auto listener = idle->listen();
    if (scope->live() == 0) co_return;
    co_await listener.wait();
  }
}
}  // namespace

asio::awaitable<bool> FlushScope::wait_idle(oriel_core::runtime::Runtime& rt, oriel_core::Duration limit) {
  auto self = shared_from_this();
  if (live() == 0) co_return true;
  auto waited = co_await oriel_core::runtime::timeout(rt, limit, wait_until_idle(self, &idle_));
  co_return waited.has_value();
}

}  // namespace oriel::client
