// The IQ waiter table of the connection core: the wait of one request, the answers the
// intake hands over, and the table's clean-ups at a connection's end.

#include "client/iq_waiters.hpp"

#include "client/connection_core.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime/deadline.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using request::IqError;

namespace {

using Answer = std::expected<request::IqAnswer, oriel_core::sync::oneshot::RecvError>;

// An IQ's deadline: when it passes, the waiter is marked as timed out and taken out of the
// table, which closes its answer slot. An answer handed over first keeps its place.
struct IqExpiry {
  IqExpiry(request::SharedResponseWaiterMap m, std::string i, std::uint64_t g)
      : map(std::move(m)), id(std::move(i)), generation(g) {}
  void expire() {
    elapsed.store(true, std::memory_order_release);
    std::lock_guard lk(map->mutex);
    map->map.remove_guarded(id, generation);
  }
  request::SharedResponseWaiterMap map;
  std::string id;
  std::uint64_t generation;
  std::atomic<bool> elapsed{false};
};

}  // namespace

IqWaiters::IqWaiters(ConnectionCore& core) : core_(core) {}

asio::awaitable<IqWaiters::Result> IqWaiters::send_and_wait(std::string id, oriel_core::Duration timeout,
                                                            SendStep send, std::move_only_function<void()> then) {
  auto self = core_.shared_from_this();
  if (!core_.state().is_running.load(std::memory_order_relaxed)) co_return std::unexpected(IqError::not_connected());
  auto registered = request::register_iq_waiter(map_, std::move(id));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  request::IqRegistration& reg = *registered;
  // The connection's signal is taken now; its fired state never resets, so a shutdown
  // that happens from here on is still seen below, even once a new connection has begun.
  auto signal = core_.connection_shutdown_signal();
  if (!core_.state().is_running.load(std::memory_order_acquire)) co_return std::unexpected(IqError::not_connected());
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(sent.error().into_iq_error());
  if (then) then();
  // An answer that is already there wins without arming the deadline.
  Answer answer = std::unexpected(oriel_core::sync::oneshot::RecvError{});
  if (auto ready = reg.answer.try_recv()) {
    answer = std::move(*ready);
  } else if (signal.is_fired()) {
    // The connection ended after this waiter was registered: its slot is closed by now,
    // unless the registration came after that close. Either way no answer will come.
    co_return std::unexpected(IqError::not_connected());
  } else {
    // The deadline and the connection's end each close the answer slot (the first by
    // taking this waiter out of the table, the second by dropping every IQ waiter), so the
    // wait is one receive, with no task raced against it. An answer handed over before
    // either wins.
    auto expiry = std::make_shared<IqExpiry>(map_, reg.guard.id(), reg.guard.generation());
    auto ex = co_await asio::this_coro::executor;
    auto deadline = oriel_core::runtime::Deadline::start(*core_.runtime(), ex, timeout, [expiry] { expiry->expire(); });
    answer = co_await reg.answer.recv();
    deadline.cancel();
    if (!answer) {
      if (expiry->elapsed.load(std::memory_order_acquire)) co_return std::unexpected(IqError::timeout());
      if (signal.is_fired()) co_return std::unexpected(IqError::not_connected());
    }
  }
  if (!answer) co_return std::unexpected(IqError::internal_channel_closed());
  reg.guard.release();  // handed over: the intake took the entry out already
  auto parsed = request::RequestUtils::parse_iq_response((*answer)->root());
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return std::move(*answer);
}

bool IqWaiters::deliver_answer(const SharedNode& node, const oriel_binary::ValueRef& id_value) {
  std::string scratch;
  const std::string_view id = id_value.as_str(scratch);
  std::unique_lock lk(map_->mutex);
  std::optional<request::ResponseWaiterEntry> entry = map_->map.remove(id);
  lk.unlock();
  if (!entry) return false;
  // Looked up only for a warning: an answer handed over is the path of every IQ.
  if (auto* sender = entry->iq()) {
    if (!sender->send(node)) {
      oriel_core::log::logger("Client/IQ")->warn("Failed to send IQ response to waiter. Receiver was likely dropped.");
    }
  } else {
    oriel_core::log::logger("Client/IQ")->warn("IQ id collided with a pending phash waiter; dropping the phash check");
  }
  return true;
}

std::optional<request::ResponseWaiterEntry> IqWaiters::take(std::string_view id) {
  std::lock_guard lk(map_->mutex);
  return map_->map.remove(id);
}

void IqWaiters::drop_iq_waiters() {
  std::lock_guard lk(map_->mutex);
  map_->map.drop_iq_waiters();
}

void IqWaiters::drop_all() {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(map_->mutex);
    dropped = map_->map.clear_waiters();
  }
  if (dropped != 0) {
    oriel_core::log::logger("oriel::client::lifecycle")
        ->debug("Dropping {} orphaned IQ response waiter(s) on disconnect", dropped);
  }
}

void IqWaiters::advance_phash_epoch() {
  std::lock_guard lk(map_->mutex);
  map_->map.tick_phash_epoch();
}

bool IqWaiters::has_pending() const {
  std::lock_guard lk(map_->mutex);
  return !map_->map.empty();
}

}  // namespace oriel::client
