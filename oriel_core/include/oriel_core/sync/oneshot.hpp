#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/sync/detail/park.hpp"

// A channel for exactly one value, from one sender to one receiver, that reports when the
// other side is gone: the sender learns the receiver was dropped (send fails, is_closed),
// the receiver learns the sender was dropped without sending (recv fails).
//
// Cancellation: a cancelled recv completes with operation_aborted and loses nothing; the
// value, if it arrives, waits for the next recv. All members may be used from any thread.
namespace oriel_core::sync::oneshot {

// The sender was destroyed without sending.
struct RecvError {
  friend bool operator==(RecvError, RecvError) = default;
};

struct TryRecvError {
  enum class Kind { Empty, Closed };
  Kind kind;
  friend bool operator==(TryRecvError, TryRecvError) = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

namespace detail {
template <class T>
struct Core {
  std::mutex m;
  std::optional<T> value;
  bool tx_alive = true;
  bool rx_alive = true;
  std::optional<sync::detail::Handler<>> waiter;

  void wake_locked(std::unique_lock<std::mutex>& lk) {
    auto h = std::exchange(waiter, std::nullopt);
    lk.unlock();
    if (h) sync::detail::complete(std::move(*h), {});
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Hands `v` to the receiver. Gives `v` back when the receiver is gone (or this sender
  // was already used). The sender is spent afterwards either way.
  std::expected<void, T> send(T v) {
    if (!core_) return std::unexpected(std::move(v));
    auto core = std::move(core_);
    std::unique_lock lk(core->m);
    core->tx_alive = false;
    if (!core->rx_alive) return std::unexpected(std::move(v));
    core->value.emplace(std::move(v));
    core->wake_locked(lk);
    return {};
  }

  // Whether the receiver is gone (a send would fail).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return !core_->rx_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lk(core->m);
    core->tx_alive = false;
    core->wake_locked(lk);
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value once sent, or RecvError once the sender is gone without sending. The
  // receiver must stay alive until the returned awaitable completes.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    // One co_return at the end and no lock object in the frame: g++ 12 mishandles
    // locals around early co_returns inside loops.
    std::shared_ptr<detail::Core<T>> core = core_;
    std::optional<std::expected<T, RecvError>> out;
    if (!core) out.emplace(std::unexpected(RecvError{}));
    while (!out) {
      out = take(*core);
      if (out) break;
      auto init = [core](sync::detail::Handler<> h, boost::asio::cancellation_slot slot) {
        std::unique_lock lk(core->m);
        if (core->value || !core->tx_alive) {
          lk.unlock();
          sync::detail::complete(std::move(h), {});
          return;
        }
        core->waiter.emplace(std::move(h));
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core});
      };
      co_await sync::detail::park<>(std::move(init));
    }
    co_return std::move(*out);
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!core_) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
    std::lock_guard lk(core_->m);
    if (core_->value) {
      T v = std::move(*core_->value);
      core_->value.reset();
      return v;
    }
    if (!core_->tx_alive) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
    return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  struct Canceller {
    std::shared_ptr<detail::Core<T>> core;
    void operator()(boost::asio::cancellation_type) {
      std::unique_lock lk(core->m);
      auto h = std::exchange(core->waiter, std::nullopt);
      lk.unlock();
      if (h) sync::detail::abort(std::move(*h));
    }
  };
  explicit Receiver(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
  static std::optional<std::expected<T, RecvError>> take(detail::Core<T>& core) {
    std::lock_guard lk(core.m);
    if (core.value) {
      std::optional<std::expected<T, RecvError>> out(std::in_place, std::move(*core.value));
      core.value.reset();
      return out;
    }
    if (!core.tx_alive) return std::expected<T, RecvError>(std::unexpected(RecvError{}));
    return std::nullopt;
  }
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    std::optional<T> discarded;
    std::lock_guard lk(core->m);
    core->rx_alive = false;
    discarded = std::move(core->value);
    core->value.reset();
  }
  std::shared_ptr<detail::Core<T>> core_;
};

// A new connected pair.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace oriel_core::sync::oneshot
