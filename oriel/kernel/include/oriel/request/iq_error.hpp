#pragma once

// The errors of IQ requests and of the client operations they run on:
// - ServerErrorCode: a server's IQ error as a value that can stand in any error chain;
// - IqError: the failure of one IQ exchange (twelve kinds);
// - ClientError: the failure of a client operation; it and IqError may wrap each other.
// All derive from oriel_core::Error; wrapped errors are kept as causes with their dynamic
// type, so find_cause / ServerErrorCode::from_error_chain see through every layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oriel/socket/error.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::request {

// A server's error answer: code (low 16 bits of the "code" attribute), text, type and
// backoff. Displays as "server error: code={}, text='{}'".
class ServerErrorCode : public oriel_core::Error {
 public:
  ServerErrorCode(std::uint16_t code, std::string text, std::optional<std::string> error_type,
                  std::optional<std::uint32_t> backoff);

  std::uint16_t code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const std::optional<std::string>& error_type() const noexcept { return error_type_; }
  const std::optional<std::uint32_t>& backoff() const noexcept { return backoff_; }

  // The first ServerErrorCode among `e` and its causes, outermost first; nullptr when the
  // chain has none. The pointer lives as long as `e`.
  static const ServerErrorCode* from_error_chain(const oriel_core::Error& e) noexcept {
    return oriel_core::find_cause<ServerErrorCode>(e);
  }

  friend bool operator==(const ServerErrorCode& a, const ServerErrorCode& b) noexcept {
    return a.code_ == b.code_ && a.text_ == b.text_ && a.error_type_ == b.error_type_ && a.backoff_ == b.backoff_;
  }

 private:
  std::uint16_t code_;
  std::string text_;
  std::optional<std::string> error_type_;
  std::optional<std::uint32_t> backoff_;
};

class ClientError;

// The failure of one IQ exchange. Copies share their payloads (immutable).
class IqError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    Timeout,                 // "IQ request timed out"
    NotConnected,            // "client is not connected"
    Socket,                  // "socket error" (cause: the SocketError)
    EncryptSend,             // "encrypted send pipeline failed" (cause: the EncryptSendError)
    ClientState,             // "client state prevented send" (cause: the ClientError)
    Disconnected,            // "received disconnect node during IQ wait: {node debug}"
    ServerError,             // "received a server error response: code={}, text='{}'"
    UnexpectedResponseType,  // "received unexpected IQ response type: {None | Some(\"t\")}"
    InternalChannelClosed,   // "internal channel closed unexpectedly"
    DuplicateRequestId,      // "IQ request ID is already in flight: {id}"
    EncodeError,             // "failed to encode IQ request" (cause: the encoder's error)
    ParseError,              // "failed to parse IQ response" (cause: the parser's error)
  };

  static IqError timeout();
  static IqError not_connected();
  static IqError socket(socket::SocketError e);
  static IqError encrypt_send(socket::EncryptSendError e);
  static IqError client_state(ClientError e);
  static IqError disconnected(oriel_binary::Node node);
  // The ServerErrorCode is kept as the cause, so a chain that wraps this error still
  // yields it to ServerErrorCode::from_error_chain.
  static IqError server_error(std::uint16_t code, std::string text, std::optional<std::string> error_type,
                              std::optional<std::uint32_t> backoff);
  static IqError unexpected_response_type(std::optional<std::string> got);
  static IqError internal_channel_closed();
  static IqError duplicate_request_id(std::string id);
  static IqError encode_error(std::shared_ptr<const oriel_core::Error> cause);
  static IqError parse_error(std::shared_ptr<const oriel_core::Error> cause);
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, oriel_core::Error>
  static IqError encode_error(E&& cause) {
    return encode_error(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, oriel_core::Error>
  static IqError parse_error(E&& cause) {
    return parse_error(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }

  Kind kind() const noexcept { return kind_; }

  // ServerError: the server's code, text, type and backoff; nullptr for other kinds.
  const ServerErrorCode* server_error_code() const noexcept;
  // Disconnected: the received node; nullptr for other kinds.
  const oriel_binary::Node* disconnect_node() const noexcept { return node_.get(); }
  // UnexpectedResponseType: the answer's type attribute (absent when it had none).
  const std::optional<std::string>& got() const noexcept { return text_; }
  // DuplicateRequestId: the id.
  const std::string& request_id() const noexcept { return text_ ? *text_ : empty_; }
  // ClientState: the wrapped client error; nullptr for other kinds.
  const ClientError* client_error() const noexcept;

  // Whether the failure comes from a missing or broken connection rather than from the
  // request or the server's answer. Follows ClientState / ClientError::Iq nesting.
  bool is_transport_unavailable() const noexcept;

  // The kind's name and payload summary, for log lines ("ServerError { code: 404, .. }").
  std::string debug() const;

 private:
  IqError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause = {});
  Kind kind_;
  std::shared_ptr<const oriel_binary::Node> node_;
  std::optional<std::string> text_;
  static const std::string empty_;
};

// The failure of a client operation (send a node, run a request, ...).
class ClientError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    NotConnected,  // "client is not connected"
    Socket,        // "socket error: {}"
    EncryptSend,   // "encrypt/send error: {}"
    NotLoggedIn,   // "client is not logged in"
    Iq,            // "IQ request failed: {}"
    Internal,      // the inner error's text, unchanged
  };

  static ClientError not_connected();
  static ClientError socket(socket::SocketError e);
  static ClientError encrypt_send(socket::EncryptSendError e);
  static ClientError not_logged_in();
  static ClientError iq(IqError e);
  static ClientError internal(std::shared_ptr<const oriel_core::Error> e);
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, oriel_core::Error>
  static ClientError internal(E&& e) {
    return internal(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(e)));
  }

  Kind kind() const noexcept { return kind_; }
  // Socket / EncryptSend / Iq: the wrapped error; nullptr for other kinds.
  const socket::SocketError* socket_error() const noexcept;
  const socket::EncryptSendError* encrypt_send_error() const noexcept;
  const IqError* iq_error() const noexcept;

  // How a send step's failure ends an IQ: NotConnected, Socket and EncryptSend map to the
  // IqError kinds of the same name; every other kind becomes ClientState around this error.
  IqError into_iq_error() const;

 private:
  ClientError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause = {})
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

}  // namespace oriel::request
