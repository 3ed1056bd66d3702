#pragma once

// Device linking: makes this device a companion of an account by one of three flows: the
// rotating QR codes the server's pair-device iq asks for, a pair code the user types on the
// phone (stage one asked here, stage two on the phone's hello), or a passkey handoff with
// the account's primary device; then completes every link on the server's pair-success iq
// (verify, sign, store the account, answer).
//
// Owns:      the linking state (QR slots, pair-code state, passkey state and its
//            authenticator).
// Needs:     ClientContext (IQs, nodes, device record, runtime, event bus, generation,
//            keep_alive; the connection: logged in, server clock, an iq with its on-the-wire
//            step, the expected close a completed link brings, the disconnect after the QR
//            codes expired), the LID port (the account's own mapping after a link), the
//            unified-session port (announced after a link), the app-state sync port (a
//            link arms its bootstrap gate).
// Provides:  LinkingPort (pairing iqs, linking's notifications), ConnectionScopedPort (the
//            pairing state reset at the connection's teardown), the pair-code request and
//            the passkey operations to the application.
// Tasks:     the QR rotation and the pair-code watchdog (each holding the client weakly),
//            stage two, a claim release and the passkey steps (each keeping the client
//            alive); stale ones stop by identity checks under the pair-code lock.
// Threads:   every call may come from any task; the linking state's locks guard it (see
//            linking_state.hpp for their order). Log targets "oriel::pair",
//            "Client/PairCode", "Client/PairRefresh", "oriel::passkey".

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/connection_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "pair/linking_port.hpp"
#include "pair/linking_state.hpp"
#include "post_login/unified_session_port.hpp"
#include "pair/code/pair_error.hpp"
#include "pair/passkey/passkey_types.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/pair_code/pair_code_state.hpp"

namespace oriel::app_state {
class SyncPort;
}  // namespace oriel::app_state

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::lid_pn_cache {
class LidPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::pair {

class LinkingConnection;

// A received node shared with the flows.
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

class LinkingService final : public LinkingPort, public client::ConnectionScopedPort {
 public:
  using Provides = client::Provides<LinkingPort>;

  struct Needs {
    client::PortRef<lid_pn_cache::LidPort> lids;
    client::PortRef<post_login::UnifiedSessionPort> unified_sessions;
    // The bootstrap gate a fresh link arms.
    client::PortRef<app_state::SyncPort> app_state;
  };

  LinkingService(client::ClientContext& ctx, Needs needs);
  LinkingService(const LinkingService&) = delete;
  LinkingService& operator=(const LinkingService&) = delete;

  // What the flows run on.
  client::ClientContext& context() const { return ctx_; }
  LinkingConnection& connection() const { return *connection_; }
  lid_pn_cache::LidPort& lids() const { return *needs_.lids; }
  app_state::SyncPort& app_state() const { return *needs_.app_state; }
  // The linking state; lives as long as the service.
  LinkingState& state() { return state_; }
  // The current device record.
  std::shared_ptr<const store::BoundDevice> device_snapshot() const;

  // -- LinkingPort --
  // A pairing iq ("pair-device" or "pair-success") from the bare user server.
  boost::asio::awaitable<void> handle_pairing_iq(SharedNode node) override;
  // True when the notification was one of linking's and was handled.
  boost::asio::awaitable<bool> handle_linking_notification(SharedNode node) override;
  // -- ConnectionScopedPort: the pairing state dropped at every connection's end --
  boost::asio::awaitable<void> drop_connection_scoped() override;

  // -- QR --
  // Asks the running QR rotation to show its current code again, built from the current
  // device record; a refresh already pending, or no rotation, makes it a no-op.
  boost::asio::awaitable<void> refresh_pairing_qr();

  // -- Pair code --
  // Stage one of pair-code linking: the code the user types on the phone. A failure is
  // raised as PairCodeFailed unless another flow is live or this one was never its own.
  boost::asio::awaitable<std::expected<std::string, pair_code::PairError>> pair_with_code(
      oriel_core::pair_code::PairCodeOptions options);
  // Stage one without the failure event.
  boost::asio::awaitable<std::expected<std::string, pair_code::PairError>> pair_with_code_inner(
      oriel_core::pair_code::PairCodeOptions options);
  // Whether the pair-code state is Claimed with `claim`.
  boost::asio::awaitable<bool> owns_code_claim(oriel_core::pair_code::PairCodeClaim claim);
  // True for CodeAlreadyOutstanding and Cancelled; otherwise whether a flow is outstanding.
  boost::asio::awaitable<bool> failure_is_not_this_flows_to_report(pair_code::PairError error);
  // The pair-code state becomes Idle.
  boost::asio::awaitable<void> clear_connection_scoped_pair_code();
  // The connection-scoped linking state is dropped: the pair-code state becomes Idle and a
  // passkey link under way is forgotten. Called at every connection teardown.
  boost::asio::awaitable<void> reset_pairing_state();

  // -- Passkey (see passkey/passkey_flow.hpp) --
  boost::asio::awaitable<std::expected<void, passkey::PasskeyError>> send_passkey_response(
      passkey::AssertionResponse response);
  boost::asio::awaitable<std::expected<void, passkey::PasskeyError>> drive_continuation(
      std::vector<std::uint8_t> primary_identity);
  boost::asio::awaitable<std::expected<void, passkey::PasskeyError>> send_passkey_confirmation();
  // The installed authenticator, or null.
  boost::asio::awaitable<std::shared_ptr<passkey::PasskeyAuthenticator>> passkey_authenticator();
  // Installs the embedding application's authenticator (null removes it).
  boost::asio::awaitable<void> set_passkey_authenticator(std::shared_ptr<passkey::PasskeyAuthenticator> authenticator);

 private:
  client::ClientContext& ctx_;
  Needs needs_;                                    // the ports are filled at assembly
  std::shared_ptr<LinkingConnection> connection_;  // made with the service
  LinkingState state_;
};

}  // namespace oriel::pair
