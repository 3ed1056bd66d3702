#pragma once

// StanzaIntake: the handling of every received top-level stanza. It counts the offline
// sync's progress, logs the stanza, ends the connection at the stream's end, offers it to
// the node waiters, hands an IQ answer to its waiter, routes the rest by tag to the
// router's handler and queues the transport ack; an unknown stanza is nacked. Most stanzas
// are done with before the call returns; only a handler that waits needs a frame.
//
// Owns:      the known-route cache (the router's handler of each tag it tells apart), the
//            received-node waiters and the count of received nodes handled on tasks of
//            their own.
// Needs:     the core (its connection state, its shutdown, its owner, the ClientContext
//            the handlers run on); of the core's parts, the router, the ports (the
//            offline-delivery port, the answers to a received stanza, the participant-hash
//            check), the event bus, the IQ waiters and the ack queue, each by reference.
// Tasks:     received nodes handled off the message loop, each holding the core.
// Threads:   every call may come from any task of the runtime; each field below says what
//            guards it. The router and the ports are read only once the client runs.
// Lifetime:  a member of the core, made and destroyed with it; the caller holds the core
//            while a call runs, and a handler that waits is awaited in a frame that holds
//            the core and the owning client.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/node_waiters.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::events {
class CoreEventBus;
}  // namespace oriel::events

namespace oriel::client {

class AckQueue;
class ConnectionCore;
class IqWaiters;
class ClientPorts;

class StanzaIntake {
 public:
  // The core's parts the intake reaches; each outlives it (all are members of `core`, and
  // `ports` and `router` are filled at assembly, before the first stanza).
  struct Parts {
    const StanzaRouter& router;
    const ClientPorts& ports;
    const events::CoreEventBus& event_bus;
    IqWaiters& iq_waiters;
    AckQueue& acks;
    // Whether every received node is also dispatched as a RawNode event.
    bool raw_node_events = false;
  };

  StanzaIntake(ConnectionCore& core, Parts parts);
  StanzaIntake(const StanzaIntake&) = delete;
  StanzaIntake& operator=(const StanzaIntake&) = delete;

  // Whether the message loop handles `node` itself: in place, or because the nodes on tasks
  // of their own reached `limit`.
  bool stays_in_loop(const oriel_binary::NodeRef& node, std::size_t limit) const;
  // Handles `node` on a task of its own, counted until it ends; the task holds `core`.
  void spawn_detached(const std::shared_ptr<ConnectionCore>& core, std::shared_ptr<oriel_binary::OwnedNodeRef> node);

  // The whole handling of one received node; never fails.
  boost::asio::awaitable<void> process_decrypted_node(std::shared_ptr<oriel_binary::OwnedNodeRef> node);
  // The same, done before it returns when the node's handler needs no wait (most nodes):
  // then none. Otherwise the rest of its handling, for the caller to await.
  std::optional<boost::asio::awaitable<void>> process_at_once(std::shared_ptr<oriel_binary::OwnedNodeRef> node);
  // As process_at_once, with the owning client held by the caller (`owner`, null once it is
  // gone) while this runs.
  std::optional<boost::asio::awaitable<void>> process_at_once(std::shared_ptr<oriel_binary::OwnedNodeRef> node,
                                                              const std::shared_ptr<const void>& owner);
  // From the routing on (no raw-node event, no early ack path); holds the core.
  boost::asio::awaitable<void> process_node(SharedNode node);
  // An incoming ack: logs a nack, dispatches the ServerAck event and hands the ack to the
  // waiter under its id (an IQ's, or a group send's participant-hash check); true if one
  // existed.
  bool handle_ack(SharedNode ack);

  // The waiters for received nodes (each offered every node before it is routed).
  NodeWaiterList<SharedNode>& node_waiters() { return node_waiters_; }

 private:
  // Whether the message loop handles `node` in place (strict arrival order).
  bool processes_inline(const oriel_binary::NodeRef& node) const;
  void log_received(const oriel_binary::NodeRef& node) const;
  void track_offline_progress(const oriel_binary::NodeRef& node);
  // One stanza's intake around its handler, in steps, so that only a handler that waits
  // needs a frame. begin_intake: false when the stanza is done with (the stream's end, an
  // IQ answer handed over); otherwise `handler` is its route's handler, or null.
  struct IntakeStep {
    StanzaHandler* handler = nullptr;
    bool ack = false;
    bool ack_suppressed = false;
  };
  bool begin_intake(const SharedNode& node, IntakeStep& step);
  // The handler of route `tag`, which the intake knows as `slot` (< kKnownRoutes).
  StanzaHandler* known_route(std::size_t slot, std::string_view tag);
  void end_intake(SharedNode node, IntakeStep& step, bool handled);
  // The intake from begin_intake on, done here when the handler answers at once; else
  // the rest, for the caller to await: finish_intake, which holds the core and the owner.
  // `held` is the owner the caller holds, or null: then it is looked up for a handler.
  std::optional<boost::asio::awaitable<void>> intake_at_once(SharedNode node, const std::shared_ptr<const void>* held);
  // process_at_once, with the caller's owner or (null) none.
  std::optional<boost::asio::awaitable<void>> intake_with_owner(std::shared_ptr<oriel_binary::OwnedNodeRef> node,
                                                                const std::shared_ptr<const void>* held);
  // `core` keeps this alive, `owner` the client, while the handler waits.
  boost::asio::awaitable<void> finish_intake(std::shared_ptr<ConnectionCore> core, std::shared_ptr<const void> owner,
                                             SharedNode node, IntakeStep step);

  // Set at construction, read only afterwards.
  ConnectionCore& core_;
  Parts parts_;

  // The router's handler (or none) of each tag the intake tells apart by its bytes, in the
  // intake's slot for it: looked up at the first stanza of that tag, when the router is read
  // only already. Racing first lookups store the same answer.
  struct KnownRoute {
    std::atomic<bool> found{false};
    std::atomic<StanzaHandler*> handler{nullptr};
  };
  static constexpr std::size_t kKnownRoutes = 8;
  std::array<KnownRoute, kKnownRoutes> known_routes_{};

  NodeWaiterList<SharedNode> node_waiters_;  // guards itself
  // Received nodes on tasks of their own; counted by the message loop and the tasks.
  std::shared_ptr<std::atomic<std::size_t>> detached_nodes_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The router's "ack" entry: the acks the intake does not take itself go to `intake`'s
// handle_ack. `intake` outlives the router's use of it.
std::shared_ptr<StanzaHandler> make_ack_handler(StanzaIntake& intake);

}  // namespace oriel::client
