#pragma once

// TcTokenPort: what the identity-change paths (a local identity change, an encrypt
// notification, a decryption that found a new identity) ask of the trusted-contact tokens:
// our token issued again to a contact whose identity changed.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_bound.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::client {

class TcTokenPort {
 public:
  virtual ~TcTokenPort() = default;

  virtual boost::asio::awaitable<void> reissue_tc_token_after_identity_change(oriel_binary::Jid contact) = 0;
};

// The re-issue, holding the port while it runs (spawned callers).
boost::asio::awaitable<void> reissue_tc_token(std::shared_ptr<TcTokenPort> port, oriel_binary::Jid contact);

// The client's own tokens.
class ClientTcTokens : public TcTokenPort, public ClientBound {
 public:
  boost::asio::awaitable<void> reissue_tc_token_after_identity_change(oriel_binary::Jid contact) override;
};

}  // namespace oriel::client
