#pragma once

// Calls: every "call" stanza is read (the client takes no part in calls), answered as the
// service expects and told to the application. The three typed controls get their own ack
// in place of the router's; a live offer gets this device's offer receipt too; an offer
// from the offline backlog becomes a MissedCall, every other call an IncomingCall event
// carrying the parsed stanza. Nothing is stored. Log target "oriel::handlers::call".
//
// Owns:      nothing.
// Needs:     ClientContext (a node sent, the own PN and LID, the event bus).
// Provides:  the router's "call" entry.
// Tasks:     none of its own: a stanza that needs a send is handled in the intake's task;
//            any other is done at once.
// Threads:   any task; keeps nothing between stanzas.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/client_context.hpp"
#include "oriel/service/stanza_router.hpp"

namespace oriel::call {

class CallService {
 public:
  explicit CallService(client::ClientContext& ctx);
  CallService(const CallService&) = delete;
  CallService& operator=(const CallService&) = delete;

  // Registers the "call" handler.
  void register_handlers(client::StanzaRouter& router);

  // One call stanza: `ack_suppressed` is set before the first suspension when the stanza
  // holds a typed control (its own ack replaces the router's, or none is sent at all).
  // Gives true (the stanza is done) for the router.
  boost::asio::awaitable<bool> handle(client::SharedNode node, bool* ack_suppressed);
  // The stanza done without a send (no action, a refused stanza without a typed control,
  // a parsed call that is no live offer): true; none when `handle` must run.
  std::optional<bool> handle_at_once(const client::SharedNode& node);

 private:
  client::ClientContext& ctx_;
};

}  // namespace oriel::call
