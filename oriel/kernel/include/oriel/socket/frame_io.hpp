#pragma once

// The client's operations between stanza nodes and the encrypted frame socket: one node (or
// one or several encoded frame plaintexts) out, one received frame body in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/error.hpp"
#include "oriel/socket/noise_socket.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_noise/framing.hpp"

namespace oriel::socket {

// The error of the send operations; the client's error carries the same three cases with the
// same texts.
class FrameSendError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    NotConnected,  // "client is not connected"
    Socket,        // "socket error: {}"
    EncryptSend,   // "encrypt/send error: {}"
  };

  static FrameSendError not_connected();
  static FrameSendError socket(SocketError e);
  static FrameSendError encrypt_send(EncryptSendError e);

  Kind kind() const { return kind_; }

 private:
  FrameSendError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

using FrameSendResult = std::expected<void, FrameSendError>;

// Encodes `node` with marshal_node_for_send and sends it. An encoding failure is
// Socket(Marshal) and sends nothing.
boost::asio::awaitable<FrameSendResult> send_node(std::shared_ptr<ClientFields> client, oriel_binary::Node node);

// Sends one encoded frame plaintext (flags byte included) through the current socket,
// without copying it. NotConnected when there is no socket. The socket stays alive until
// the send finished, even if the client replaces it meanwhile.
boost::asio::awaitable<FrameSendResult> send_raw_bytes(std::shared_ptr<ClientFields> client,
                                                       std::vector<std::uint8_t> payload);

// Sends the plaintexts of `payloads` in order, all queued before any reply is awaited so
// they normally share one transport write; `results` gets one outcome per entry, in order.
// `payloads` is left empty (keeping its capacity). Fails only with NotConnected (payloads
// cleared, results empty). `payloads` and `results` are the caller's and must stay alive
// until the returned awaitable completes.
boost::asio::awaitable<FrameSendResult> send_raw_bytes_burst(std::shared_ptr<ClientFields> client,
                                                             std::vector<std::vector<std::uint8_t>>& payloads,
                                                             std::vector<SendResult>& results);

// Decrypts (in place), unpacks and decodes one received frame body, taking the socket's next
// read counter value. Nothing on failure, after a log line; the counter stays consumed
// unless it was exhausted. Call it for one connection's frames one at a time, in order.
std::optional<oriel_binary::OwnedNodeRef> decrypt_frame(const NoiseSocket& socket, oriel_noise::framing::Frame frame);

}  // namespace oriel::socket
