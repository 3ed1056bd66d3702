#pragma once

// The trusted-contact tokens' ports.
//
// TcTokenPort: what the identity-change paths (a local identity change, an encrypt
// notification, a decryption that found a new identity) ask of the tokens: our token issued
// again to a contact whose identity changed; and what a presence subscription asks: the
// contact's token it carries.
// TcTokenSendPort: what a direct send asks: the privacy token it carries, and our token
// issued after it.
// IdentityChangePort: what the decryptions and the retries report: a contact's identity key
// changed (the identity-change task: the registry's clean-up, the token re-issued, the
// event).
// PrivacyTokenPort: what the notification routing hands over: a "privacy_token"
// notification.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::tctoken {

class TcTokenPort {
 public:
  virtual ~TcTokenPort() = default;

  virtual boost::asio::awaitable<void> reissue_tc_token_after_identity_change(oriel_binary::Jid contact) = 0;
  // The contact's stored token when it is usable (not empty, not expired); none otherwise,
  // a store failure included (logged). A port that keeps no tokens has none.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> lookup_tc_token_for_jid(
      oriel_binary::Jid jid) {
    (void)jid;
    co_return std::nullopt;
  }
};

// The re-issue, holding the port and `alive` (what keeps the port's owner) while it runs
// (spawned callers).
boost::asio::awaitable<void> reissue_tc_token(std::shared_ptr<const void> alive, std::shared_ptr<TcTokenPort> port,
                                              oriel_binary::Jid contact);

class TcTokenSendPort {
 public:
  virtual ~TcTokenSendPort() = default;

  // Appends the direct message's privacy token to `*extra_nodes` (not null, alive until the
  // awaitable completes) and answers whether our token must be issued after the send.
  virtual boost::asio::awaitable<bool> maybe_include_tc_token(oriel_binary::Jid recipient,
                                                              std::vector<oriel_binary::Node>* extra_nodes,
                                                              std::int64_t now_s) = 0;
  // Starts the issuance after a direct send on a detached task; returns at once.
  virtual void issue_tc_token_after_send(oriel_binary::Jid recipient) = 0;
};

class IdentityChangePort {
 public:
  virtual ~IdentityChangePort() = default;

  // Starts the identity-change task of `device`; returns at once.
  virtual void react_to_local_identity_change(oriel_binary::Jid device) = 0;
};

class PrivacyTokenPort {
 public:
  virtual ~PrivacyTokenPort() = default;

  // Its tokens stored under the sender's key, newest wins; returns once stored. False when
  // a token could not be read or stored: the notification is then left unacknowledged, so
  // that the service delivers it again.
  virtual boost::asio::awaitable<bool> handle_privacy_token_notification(
      std::shared_ptr<const oriel_binary::OwnedNodeRef> node) = 0;
};

}  // namespace oriel::tctoken
