#pragma once

// SessionPort: what the senders of the client (one-to-one and peer sends, the phone's
// placeholder request, the re-establishment after a contact's identity changed) ask of the
// session subsystem: a Signal session with every device they are about to encrypt for; and
// what the login asks: whether a session with a device exists.

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_bound.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_core/error.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::prekeys {

class SessionPort {
 public:
  using Result = std::expected<void, request::ClientError>;

  virtual ~SessionPort() = default;

  // A session with every device of `devices` the server gives a bundle for. Waits at the
  // offline delivery gate and maps phone-number addresses to their LIDs first; an empty
  // list returns at once. Fails only when a batch's pre-key fetch or the flush after it
  // fails; other per-device trouble is logged and the device skipped.
  virtual boost::asio::awaitable<Result> ensure_sessions(std::vector<oriel_binary::Jid> devices) = 0;
  // Whether a Signal session with `device` is stored.
  virtual boost::asio::awaitable<std::expected<bool, oriel_core::Error>> has_session(oriel_binary::Jid device) = 0;
};

// The client's own session subsystem (defined with the client's pre-key binding).
class ClientSessions : public SessionPort, public client::ClientBound {
 public:
  boost::asio::awaitable<Result> ensure_sessions(std::vector<oriel_binary::Jid> devices) override;
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> has_session(oriel_binary::Jid device) override;
};

}  // namespace oriel::prekeys
