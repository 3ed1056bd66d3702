#pragma once

// The server's own stanzas: the login's acceptance ("success"), its refusal ("failure"),
// the stream's errors ("stream:error"), the server's iq requests (ping, pairing) and its
// "ib" notes (dirty bits, the end and the preview of offline delivery, edge routing, thread
// metadata), and the offline resume that a preview starts. Failure and stream errors decide
// through the connection's flags whether the connection loop reconnects at once, after
// backoff, or stops, and tell the application why through an event.
//
// Owns:      the offline resume's batch state (one per client).
// Needs:     ClientContext (its ConnectionPort: the state cells, the server clock, the end
//            of the connection and of offline delivery; node and IQ sends; the event bus and
//            the device record); PostLoginPort (the login's sequence), LinkingPort (pairing
//            requests), OfflineDeliveryPort (the wait for its end), SyncPort (the app-state
//            resync of a dirty bit).
// Provides:  OfflineResumePort (the connection: arrivals, a new connection); the router's
//            "success", "failure", "stream:error", "iq" and "ib" entries.
// Tasks:     the dirty-bit cleans, the edge-routing store, the offline batch requests; each
//            holds the context's owner and ends quietly once another connection has begun.
// Threads:   every call may come from any task of the runtime; the batch state is atomics.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "handlers/offline_resume.hpp"
#include "handlers/offline_resume_port.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel_core/iq/dirty.hpp"

namespace oriel::client {
class PostLoginPort;
}  // namespace oriel::client
namespace oriel::pair {
class LinkingPort;
}  // namespace oriel::pair
namespace oriel::prekeys {
class OfflineDeliveryPort;
}  // namespace oriel::prekeys
namespace oriel::app_state {
class SyncPort;
}  // namespace oriel::app_state

namespace oriel::handlers {

class ServerStanzaService final : public OfflineResumePort {
 public:
  using Provides = client::Provides<OfflineResumePort>;
  struct Needs {
    client::PortRef<client::PostLoginPort> post_login;
    client::PortRef<pair::LinkingPort> linking;
    client::PortRef<prekeys::OfflineDeliveryPort> offline;
    client::PortRef<app_state::SyncPort> app_state;
  };

  // No I/O, no task.
  ServerStanzaService(client::ClientContext& ctx, Needs needs);
  ServerStanzaService(const ServerStanzaService&) = delete;
  ServerStanzaService& operator=(const ServerStanzaService&) = delete;

  // Registers "success", "failure", "stream:error", "iq" and "ib".
  void register_handlers(client::StanzaRouter& router);

  // "success": the login generation, the login time, the server clock, then post-login.
  boost::asio::awaitable<void> handle_success(client::SharedNode node);
  // A server-initiated iq: a ping is answered with a pong; a pairing request ("pair-device",
  // "pair-success") from the bare user server goes to the linking port. True when one of
  // them took the stanza.
  boost::asio::awaitable<bool> handle_iq(client::SharedNode node);
  // Clears one dirty bit with the clean IQ.
  boost::asio::awaitable<std::expected<void, request::IqError>> clean_dirty_bits(oriel_core::iq::DirtyBit bit);

  // ---- OfflineResumePort ----
  void on_offline_stanza_arrived(std::uint64_t remaining) override;
  void disarm_offline_resume() override { batches_.disarm(); }

  client::ClientContext& context() const { return ctx_; }
  const Needs& needs() const { return needs_; }
  OfflineBatchCoordinator& offline_batches() { return batches_; }

 private:
  client::ClientContext& ctx_;
  Needs needs_;
  OfflineBatchCoordinator batches_;  // atomics
};

}  // namespace oriel::handlers
