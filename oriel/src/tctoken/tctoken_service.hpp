#pragma once

// Trusted-contact tokens: our privacy token issued to contacts and theirs attached to
// direct messages, over the store's token rows, the A/B properties and the LID-PN cache;
// the "privacy_token" notifications that hand us a contact's token; and the identity-change
// task of a contact (the registry's clean-up, our token renewed, the event). None fails:
// every failure is logged and the send, the notification or the task goes on without the
// token. Log target "Client/TcToken".
//
// Owns:      nothing but its wiring; the rows are the store's.
// Needs:     ClientContext (store, device record, IQs, event bus, runtime, keep_alive), the
//            LID-PN cache, the A/B properties, the Signal store (the per-contact lock of a
//            re-issue), the device port (the registry's clean-up) and the token port (a
//            re-issue goes through it, so a test may replace it), the presence port (a new
//            token for a followed contact renews its subscription).
// Provides:  TcTokenPort, TcTokenSendPort, IdentityChangePort, PrivacyTokenPort (the
//            "privacy_token" notifications).
// Tasks:     the issuance after a send and the identity-change task, detached; each holds
//            the context's keep_alive.
// Threads:   every call may come from any task of the runtime and keeps the client alive
//            while it runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "tctoken/tctoken.hpp"
#include "tctoken/tctoken_port.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store

namespace oriel_core::store {
class AbPropsCache;
}  // namespace oriel_core::store

namespace oriel::lid_pn_cache {
class LidPnCache;
}  // namespace oriel::lid_pn_cache

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::presence {
class PresencePort;
}  // namespace oriel::presence

namespace oriel::tctoken {

class TcTokenService final : public TcTokenPort,
                             public TcTokenSendPort,
                             public IdentityChangePort,
                             public PrivacyTokenPort {
 public:
  using Provides = client::Provides<TcTokenPort, TcTokenSendPort, IdentityChangePort, PrivacyTokenPort>;

  struct Needs {
    std::shared_ptr<lid_pn_cache::LidPnCache> lid_pn;
    std::shared_ptr<oriel_core::store::AbPropsCache> ab_props;
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<TcTokenPort> tc_tokens;
    client::PortRef<presence::PresencePort> presence;
  };

  TcTokenService(client::ClientContext& ctx, Needs needs);
  TcTokenService(const TcTokenService&) = delete;
  TcTokenService& operator=(const TcTokenService&) = delete;

  // ---- TcTokenPort, TcTokenSendPort, IdentityChangePort ----
  // Renews a still valid issuance of ours under its earlier time. Holds the contact's
  // session lock (key: the user-level JID text) for the whole run, so re-issues for one
  // contact run one after another.
  boost::asio::awaitable<void> reissue_tc_token_after_identity_change(oriel_binary::Jid contact) override;
  // Only reads.
  boost::asio::awaitable<bool> maybe_include_tc_token(oriel_binary::Jid recipient,
                                                      std::vector<oriel_binary::Node>* extra_nodes,
                                                      std::int64_t now_s) override;
  void issue_tc_token_after_send(oriel_binary::Jid recipient) override;
  void react_to_local_identity_change(oriel_binary::Jid device) override;
  // Reads the row under the contact's key; only reads.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> lookup_tc_token_for_jid(
      oriel_binary::Jid jid) override;

  // ---- The steps ----
  // The timing config from the four token props (defaults when unset), clamped.
  boost::asio::awaitable<TcTokenConfig> tc_token_config();
  // The row key of a contact: its LID user when on the LID server or known, else its user.
  boost::asio::awaitable<std::string> resolve_tc_token_key(oriel_binary::Jid jid);
  // Where our token goes (LID or phone-number JID without device, by prop 14303).
  boost::asio::awaitable<oriel_binary::Jid> resolve_issuance_jid(oriel_binary::Jid jid);
  // The issuance after a direct send: the issue IQ stamped now, then the row's sender
  // timestamp is touched.
  boost::asio::awaitable<void> issue_after_send(oriel_binary::Jid recipient);
  boost::asio::awaitable<void> record_tc_token_sender_timestamp(oriel_binary::Jid recipient);
  // The answer's tokens with content, each under the contact key of its JID, with
  // `sender_timestamp` as the issuance time.
  boost::asio::awaitable<void> store_issued_tc_tokens_with_sender_ts(std::vector<ReceivedTcToken> tokens,
                                                                     std::int64_t sender_timestamp);
  // The identity-change task for a change found locally: for a contact's primary device,
  // the registry entries dropped, our token re-issued (not to bots or the status
  // broadcast), then the identity-change event (found locally) dispatched.
  boost::asio::awaitable<void> handle_local_identity_change(oriel_binary::Jid contact);
  // A "privacy_token" notification: its trusted-contact tokens stored under the sender's
  // key, newest wins; when one was new, the sender's presence subscription is renewed
  // (only when the account follows it).
  boost::asio::awaitable<bool> handle_privacy_token_notification(client::SharedNode node) override;

 private:
  client::ClientContext& ctx_;
  Needs needs_;  // set at construction, read only afterwards
};

}  // namespace oriel::tctoken
