#pragma once

// IqWaiters: the connection core's table of pending answers and the wait of one IQ. A
// caller registers a waiter under the request's id, sends, and waits for the answer, its
// deadline or the connection's end; the intake hands an answer (or an ack) to the waiter
// under its id. Participant-hash waiters of group sends live in the same table.
//
// Owns:      the response-waiter table (shared: the send service registers its
//            participant-hash waiters in it too).
// Needs:     the core, through its public calls only: its running flag, its connection's
//            shutdown signal, its runtime, and a shared hold on it while a caller waits.
// Threads:   every call may come from any task of the runtime; the table's mutex guards
//            it and is held only for table operations, never across a wait.
// Lifetime:  a member of the core, made and destroyed with it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/errors.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/duration.hpp"

namespace oriel::client {

class ConnectionCore;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

class IqWaiters {
 public:
  using Result = std::expected<request::IqAnswer, request::IqError>;
  // The send step of an IQ: runs once, after the waiter is registered.
  using SendStep = boost::asio::awaitable<std::expected<void, ClientError>>;

  // `core` owns this and outlives it. No I/O.
  explicit IqWaiters(ConnectionCore& core);
  IqWaiters(const IqWaiters&) = delete;
  IqWaiters& operator=(const IqWaiters&) = delete;

  // Registers a waiter under `id`, runs `send`, calls `then` after a successful send, and
  // waits up to `timeout` (counted from the end of the send) for the answer, racing the
  // connection's shutdown signal. The waiter is gone on every way out, also when the caller
  // stops waiting. The core is held shared until the returned awaitable completes.
  boost::asio::awaitable<Result> send_and_wait(std::string id, oriel_core::Duration timeout, SendStep send,
                                               std::move_only_function<void()> then = {});

  // Hands an iq with id `id` (an attribute of `node`) to its waiter; false when none waits.
  bool deliver_answer(const SharedNode& node, const oriel_binary::ValueRef& id);
  // Takes the entry under `id` out of the table (the waiter of an incoming ack), or none.
  std::optional<request::ResponseWaiterEntry> take(std::string_view id);

  // Ends every IQ wait (the connection's end); participant-hash waiters stay for acks
  // still queued.
  void drop_iq_waiters();
  // Empties the table at the teardown, with a debug line when it held any.
  void drop_all();
  // Ages the participant-hash waiters by one keepalive tick.
  void advance_phash_epoch();
  bool has_pending() const;

  const request::SharedResponseWaiterMap& map() const { return map_; }

 private:
  ConnectionCore& core_;
  request::SharedResponseWaiterMap map_ = std::make_shared<request::GuardedResponseWaiterMap>();  // under its mutex
};

}  // namespace oriel::client
