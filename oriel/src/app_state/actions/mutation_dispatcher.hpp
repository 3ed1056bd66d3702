#pragma once

// Gives each verified app-state mutation its effect, in the order the sync hands them over.
//
// Owns:     nothing (no state between mutations, no connection state).
// Needs:    ClientContext (the persistence manager: the device record's push name and NCT
//           salt; the event bus), PresencePort (the first push name is followed by presence).
// Provides: dispatch_mutation, the app-state service's dispatch seam.
// Tasks:    none of its own; runs on the sync's task, one mutation at a time.
// Threads:  the caller's.

#include <boost/asio/awaitable.hpp>

#include "oriel/service/client_context.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::presence {
class PresencePort;
}  // namespace oriel::presence

namespace oriel_appstate {
struct Mutation;
}

namespace oriel::app_state::actions {

class MutationDispatcher {
 public:
  MutationDispatcher(client::ClientContext& ctx, client::PortRef<presence::PresencePort> presence)
      : ctx_(ctx), presence_(presence) {}

  // Stores or clears the NCT salt, hands chat and label actions to their dispatchers, and
  // stores and announces a changed push name (presence after the first). Never fails: a
  // refused mutation is logged and dropped. Safe to repeat: the same mutation again
  // writes the same record and raises the same event.
  boost::asio::awaitable<void> dispatch_mutation(const oriel_appstate::Mutation& mutation, bool full_sync);

 private:
  boost::asio::awaitable<void> nct_salt(const oriel_appstate::Mutation& mutation);
  boost::asio::awaitable<void> push_name(const oriel_appstate::Mutation& mutation);

  client::ClientContext& ctx_;
  client::PortRef<presence::PresencePort> presence_;
};

}  // namespace oriel::app_state::actions
