#include "oriel/client/flush_scope.hpp"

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
  std::lock_guard lk(m_);
  if (closed_) return std::nullopt;
  ++live_;
  return FlushGuard(shared_from_this());
}

void FlushScope::close() {
  std::lock_guard lk(m_);
  closed_ = true;
}

void FlushScope::reopen() {
  std::lock_guard lk(m_);
  closed_ = false;
}

bool FlushScope::is_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::size_t FlushScope::live() const {
  std::lock_guard lk(m_);
  return live_;
}

void FlushScope::done() {
  bool idle = false;
  {
    std::lock_guard lk(m_);
    if (live_ > 0) --live_;
    idle = live_ == 0;
  }
  if (idle) idle_.notify_waiters();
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
