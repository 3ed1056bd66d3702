#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/detail/park.hpp"

// A bounded multi-producer, single-consumer channel. Values arrive in the order their
// sends completed; a full channel makes senders wait, first come first served. The channel
// closes for the receiver when every Sender is gone (recv yields nullopt once the buffer is
// drained) and for senders when the Receiver is gone or closed (send gives the value back).
//
// Cancellation: a cancelled recv completes with operation_aborted and loses nothing (values
// stay buffered). A cancelled send completes with operation_aborted; its value was not sent
// and is destroyed with the sending frame. A sender that must not lose its value on giving
// up waits with send_timeout, which hands the value back. A slot freed for a waiting sender
// travels inside its wake-up and is passed on if that sender never resumes, so no slot is
// lost. All members may be used from any thread; one task at a time may receive.
namespace oriel_core::sync::mpsc {

template <class T>
struct SendError {
  T value;  // the value that could not be sent
};

// Why send_timeout gave its value back: no room within the time, or the receiver is gone.
template <class T>
struct SendTimeoutError {
  enum class Kind { Timeout, Closed };
  Kind kind;
  T value;  // the value that was not sent
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

enum class TryRecvError { Empty, Disconnected };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

using sync::detail::Handler;

template <class T>
struct Core;
template <class T>
struct SendCanceller;

// A reserved buffer slot handed to a waiting sender; returned if never used.
template <class T>
struct Slot {
  Slot() = default;
  Slot(std::shared_ptr<Core<T>> c, bool closed) : core(std::move(c)), closed(closed) {}
  Slot(Slot&& o) noexcept : core(std::move(o.core)), closed(o.closed) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (core && !closed) core->unreserve();
  }
  std::shared_ptr<Core<T>> core;
  bool closed = false;
};

template <class T>
struct Core : std::enable_shared_from_this<Core<T>> {
  struct SendWaiter {
    std::optional<Handler<Slot<T>>> handler;
    bool linked = false;
    typename std::list<std::shared_ptr<SendWaiter>>::iterator pos;
  };

  explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::size_t capacity;
  std::deque<T> buf;
  std::size_t reserved = 0;
  std::list<std::shared_ptr<SendWaiter>> senders;
  std::optional<Handler<>> rx_waiter;
  std::size_t tx_count = 0;
  bool rx_closed = false;

  bool has_room_locked() const { return buf.size() + reserved < capacity; }

  // Reserves slots for waiting senders while there is room. Caller holds `m`.
  std::vector<Handler<Slot<T>>> grant_locked() {
    std::vector<Handler<Slot<T>>> out;
    while (!senders.empty() && has_room_locked()) {
      auto w = senders.front();
      senders.pop_front();
      w->linked = false;
      ++reserved;
      out.push_back(std::move(*std::exchange(w->handler, std::nullopt)));
    }
    return out;
  }

  void deliver(std::vector<Handler<Slot<T>>>& grants) {
    for (auto& h : grants) sync::detail::complete(std::move(h), {}, Slot<T>(this->shared_from_this(), false));
  }

  void wake_rx(std::unique_lock<std::mutex>& lk) {
    auto h = std::exchange(rx_waiter, std::nullopt);
    lk.unlock();
    if (h) sync::detail::complete(std::move(*h), {});
  }

  void unreserve() {
    std::vector<Handler<Slot<T>>> grants;
    {
      std::lock_guard lk(m);
      --reserved;
      grants = grant_locked();
    }
    deliver(grants);
  }

  enum class Push { Done, Full, Closed };

  // Pushes `v` (moving it only on success) if there is room and nobody queued first.
  Push try_push(T& v) {
    std::unique_lock lk(m);
    if (rx_closed) return Push::Closed;
    if (!senders.empty() || !has_room_locked()) return Push::Full;
    buf.push_back(std::move(v));
    wake_rx(lk);
    return Push::Done;
  }

  // Uses a reserved slot for `v`.
  Push push_reserved(T& v, Slot<T>& slot) {
    std::unique_lock lk(m);
    slot.closed = true;  // the slot is consumed here either way
    --reserved;
    if (rx_closed) {
      auto grants = grant_locked();
      lk.unlock();
      deliver(grants);
      return Push::Closed;
    }
    buf.push_back(std::move(v));
    wake_rx(lk);
    return Push::Done;
  }

  // Takes the oldest value: the value, or an empty optional when closed and drained, or
  // nothing at all when the receiver must wait.
  std::optional<std::optional<T>> take() {
    std::vector<Handler<Slot<T>>> grants;
    std::optional<std::optional<T>> out;
    {
      std::lock_guard lk(m);
      if (!buf.empty()) {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        grants = grant_locked();
      } else if (tx_count == 0 || rx_closed) {
        out.emplace(std::nullopt);
      }
    }
    deliver(grants);
    return out;
  }

  // Closes the sending side: waiting senders get their values back, and a pending receive
  // wakes to drain what is buffered and then end.
  void close_rx() {
    std::vector<Handler<Slot<T>>> waiting;
    std::optional<Handler<>> receiver;
    {
      std::lock_guard lk(m);
      rx_closed = true;
      for (auto& w : senders) {
        w->linked = false;
        if (w->handler) waiting.push_back(std::move(*std::exchange(w->handler, std::nullopt)));
      }
      senders.clear();
      receiver = std::exchange(rx_waiter, std::nullopt);
    }
    for (auto& h : waiting) sync::detail::complete(std::move(h), {}, Slot<T>(this->shared_from_this(), true));
    if (receiver) sync::detail::complete(std::move(*receiver), {});
  }

  // Waits until a buffer slot is reserved for the caller, first come first served; the slot
  // comes marked closed when the receiver is gone.
  static boost::asio::awaitable<Slot<T>> wait_for_slot(std::shared_ptr<Core> core) {
    auto init = [core](Handler<Slot<T>> h, boost::asio::cancellation_slot slot) {
      std::unique_lock lk(core->m);
      if (core->rx_closed) {
        lk.unlock();
        sync::detail::complete(std::move(h), {}, Slot<T>(core, true));
        return;
      }
      if (core->senders.empty() && core->has_room_locked()) {
        ++core->reserved;
        lk.unlock();
        sync::detail::complete(std::move(h), {}, Slot<T>(core, false));
        return;
      }
      auto w = std::make_shared<SendWaiter>();
      w->handler.emplace(std::move(h));
      core->senders.push_back(w);
      w->pos = std::prev(core->senders.end());
      w->linked = true;
      if (slot.is_connected()) slot.template emplace<SendCanceller<T>>(SendCanceller<T>{core, w});
    };
    return sync::detail::park<Slot<T>>(std::move(init));
  }
};

template <class T>
struct SendCanceller {
  std::shared_ptr<Core<T>> core;
  std::shared_ptr<typename Core<T>::SendWaiter> w;
  void operator()(boost::asio::cancellation_type) {
    std::optional<Handler<Slot<T>>> h;
    {
      std::lock_guard lk(core->m);
      if (!w->linked) return;
      core->senders.erase(w->pos);
      w->linked = false;
      h = std::exchange(w->handler, std::nullopt);
    }
    if (h) sync::detail::abort(std::move(*h));
  }
};

template <class T>
struct RecvCanceller {
  std::shared_ptr<Core<T>> core;
  void operator()(boost::asio::cancellation_type) {
    std::optional<Handler<>> h;
    {
      std::lock_guard lk(core->m);
      h = std::exchange(core->rx_waiter, std::nullopt);
    }
    if (h) sync::detail::abort(std::move(*h));
  }
};

}  // namespace detail

// The sending side. Copy it to add producers.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { add_ref(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues `v`. Gives `v` back when the receiver is gone or closed.
  // The sender must stay alive until the returned awaitable completes.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T v) {
    using Push = typename detail::Core<T>::Push;
    // The fast path touches no reference count; the slow path keeps the core alive.
    Push r = core_ ? core_->try_push(v) : Push::Closed;
    if (r == Push::Full) {
      std::shared_ptr<detail::Core<T>> core = core_;
      detail::Slot<T> s = co_await detail::Core<T>::wait_for_slot(core);
      r = s.closed ? Push::Closed : core->push_reserved(v, s);
    }
    std::optional<std::expected<void, SendError<T>>> out;
    if (r == Push::Closed) {
      out.emplace(std::unexpected(SendError<T>{std::move(v)}));
    } else {
      out.emplace();
    }
    co_return std::move(*out);
  }

  // Like send, but gives up once `d` has passed on `rt` (the deadline is fixed at the first
  // await) and then hands `v` back with Kind::Timeout, so the caller may retry it; a slot
  // granted at that same moment is used. Kind::Closed when the receiver is gone or closed.
  // `rt` and the sender must stay alive until the returned awaitable completes.
  boost::asio::awaitable<std::expected<void, SendTimeoutError<T>>> send_timeout(runtime::Runtime& rt, Duration d,
                                                                                 T v) {
    using Push = typename detail::Core<T>::Push;
    using K = typename SendTimeoutError<T>::Kind;
    Push r = core_ ? core_->try_push(v) : Push::Closed;
    if (r == Push::Full) {
      std::shared_ptr<detail::Core<T>> core = core_;
      // The value stays in this frame; only the wait for a slot is raced against the timer.
      auto got = co_await runtime::timeout(rt, d, detail::Core<T>::wait_for_slot(core));
      if (got) r = got->closed ? Push::Closed : core->push_reserved(v, *got);
    }
    std::optional<std::expected<void, SendTimeoutError<T>>> out;
    if (r == Push::Done) {
      out.emplace();
    } else {
      out.emplace(std::unexpected(SendTimeoutError<T>{r == Push::Full ? K::Timeout : K::Closed, std::move(v)}));
    }
    co_return std::move(*out);
  }

  // Queues `v` only if there is room now.
  std::expected<void, TrySendError<T>> try_send(T v) {
    using Push = typename detail::Core<T>::Push;
    Push r = core_ ? core_->try_push(v) : Push::Closed;
    if (r == Push::Done) return {};
    using K = typename TrySendError<T>::Kind;
    return std::unexpected(TrySendError<T>{r == Push::Full ? K::Full : K::Closed, std::move(v)});
  }

  // Whether the receiver is gone or closed.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return core_->rx_closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) { add_ref(); }
  void add_ref() {
    if (!core_) return;
    std::lock_guard lk(core_->m);
    ++core_->tx_count;
  }
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lk(core->m);
    if (--core->tx_count == 0) {
      core->wake_rx(lk);
    }
  }
  std::shared_ptr<detail::Core<T>> core_;
};

// The receiving side. Move-only.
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

  // The oldest value, or nullopt once every sender is gone (or close() was called) and the
  // buffer is empty. The receiver must stay alive until the returned awaitable completes.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<std::optional<T>> out;
    if (!core_) {
      out.emplace(std::nullopt);
    } else {
      out = core_->take();  // fast path: no reference count touched
    }
    std::shared_ptr<detail::Core<T>> core;
    if (!out) core = core_;
    while (!out) {
      out = core->take();
      if (out) break;
      auto init = [core](detail::Handler<> h, boost::asio::cancellation_slot slot) {
        std::unique_lock lk(core->m);
        if (!core->buf.empty() || core->tx_count == 0 || core->rx_closed) {
          lk.unlock();
          sync::detail::complete(std::move(h), {});
          return;
        }
        core->rx_waiter.emplace(std::move(h));
        if (slot.is_connected()) slot.template emplace<detail::RecvCanceller<T>>(detail::RecvCanceller<T>{core});
      };
      co_await sync::detail::park<>(std::move(init));
    }
    co_return std::move(*out);
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!core_) return std::unexpected(TryRecvError::Disconnected);
    auto got = core_->take();
    if (!got) return std::unexpected(TryRecvError::Empty);
    if (!*got) return std::unexpected(TryRecvError::Disconnected);
    return std::move(**got);
  }

  // Stops accepting values; those already buffered can still be received. A receive that
  // waits now wakes and, with the buffer drained, ends with nullopt.
  void close() {
    if (core_) core_->close_rx();
  }

  // Values buffered now.
  std::size_t len() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->m);
    return core_->buf.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    core->close_rx();
    std::deque<T> discarded;
    std::lock_guard lk(core->m);
    discarded.swap(core->buf);
  }
  std::shared_ptr<detail::Core<T>> core_;
};

// A new channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace oriel_core::sync::mpsc
