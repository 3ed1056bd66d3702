#include "oriel/request/iq_error.hpp"

#include <fmt/format.h>

#include "oriel_core/text/debug_format.hpp"

namespace oriel::request {

using oriel_core::Error;
using socket::EncryptSendErrorKind;

ServerErrorCode::ServerErrorCode(std::uint16_t code, std::string text, std::optional<std::string> error_type,
                                 std::optional<std::uint32_t> backoff)
    : Error(fmt::format("server error: code={}, text='{}'", code, text)),
      code_(code),
      text_(std::move(text)),
      error_type_(std::move(error_type)),
      backoff_(backoff) {}

const std::string IqError::empty_;

IqError::IqError(Kind kind, std::string message, std::shared_ptr<const Error> cause)
    : Error(std::move(message), std::move(cause)), kind_(kind) {}

IqError IqError::timeout() { return IqError(Kind::Timeout, "IQ request timed out"); }
IqError IqError::not_connected() { return IqError(Kind::NotConnected, "client is not connected"); }
IqError IqError::socket(socket::SocketError e) {
  return IqError(Kind::Socket, "socket error", std::make_shared<const socket::SocketError>(std::move(e)));
}
IqError IqError::encrypt_send(socket::EncryptSendError e) {
  return IqError(Kind::EncryptSend, "encrypted send pipeline failed",
                 std::make_shared<const socket::EncryptSendError>(std::move(e)));
}
IqError IqError::client_state(ClientError e) {
  return IqError(Kind::ClientState, "client state prevented send", std::make_shared<const ClientError>(std::move(e)));
}
IqError IqError::disconnected(oriel_binary::Node node) {
  auto shared = std::make_shared<const oriel_binary::Node>(std::move(node));
  IqError e(Kind::Disconnected, fmt::format("received disconnect node during IQ wait: {}", shared->debug()));
  e.node_ = std::move(shared);
  return e;
}
IqError IqError::server_error(std::uint16_t code, std::string text, std::optional<std::string> error_type,
                              std::optional<std::uint32_t> backoff) {
  auto sec = std::make_shared<const ServerErrorCode>(code, std::move(text), std::move(error_type), backoff);
  std::string message = fmt::format("received a server error response: code={}, text='{}'", code, sec->text());
  return IqError(Kind::ServerError, std::move(message), std::move(sec));
}
IqError IqError::unexpected_response_type(std::optional<std::string> got) {
  IqError e(Kind::UnexpectedResponseType,
            fmt::format("received unexpected IQ response type: {}", oriel_core::text::debug_option(got)));
  e.text_ = std::move(got);
  return e;
}
IqError IqError::internal_channel_closed() {
  return IqError(Kind::InternalChannelClosed, "internal channel closed unexpectedly");
}
IqError IqError::duplicate_request_id(std::string id) {
  IqError e(Kind::DuplicateRequestId, fmt::format("IQ request ID is already in flight: {}", id));
  e.text_ = std::move(id);
  return e;
}
IqError IqError::encode_error(std::shared_ptr<const Error> cause) {
  return IqError(Kind::EncodeError, "failed to encode IQ request", std::move(cause));
}
IqError IqError::parse_error(std::shared_ptr<const Error> cause) {
  return IqError(Kind::ParseError, "failed to parse IQ response", std::move(cause));
}

const ServerErrorCode* IqError::server_error_code() const noexcept {
  return kind_ == Kind::ServerError ? dynamic_cast<const ServerErrorCode*>(cause()) : nullptr;
}

const ClientError* IqError::client_error() const noexcept {
  return kind_ == Kind::ClientState ? dynamic_cast<const ClientError*>(cause()) : nullptr;
}

namespace {

bool encrypt_send_unavailable(const socket::EncryptSendError* e) noexcept {
  if (e == nullptr) return false;
  switch (e->kind()) {
    case EncryptSendErrorKind::Transport:
    case EncryptSendErrorKind::ChannelClosed:
    case EncryptSendErrorKind::Poisoned:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IqError::is_transport_unavailable() const noexcept {
  const IqError* e = this;
  while (e->kind_ == Kind::ClientState) {
    const ClientError* c = e->client_error();
    if (c == nullptr) return false;
    switch (c->kind()) {
      case ClientError::Kind::NotConnected:
        return true;
      case ClientError::Kind::EncryptSend:
        return encrypt_send_unavailable(c->encrypt_send_error());
      case ClientError::Kind::Iq:
        e = c->iq_error();
        if (e == nullptr) return false;
        continue;
      default:
        return false;
    }
  }
  switch (e->kind_) {
    case Kind::NotConnected:
    case Kind::Disconnected:
    case Kind::InternalChannelClosed:
      return true;
    case Kind::EncryptSend:
      return encrypt_send_unavailable(dynamic_cast<const socket::EncryptSendError*>(e->cause()));
    default:
      return false;
  }
}

std::string IqError::debug() const {
  using oriel_core::text::debug_option;
  using oriel_core::text::debug_str;
  switch (kind_) {
    case Kind::Timeout:
      return "Timeout";
    case Kind::NotConnected:
      return "NotConnected";
    case Kind::Socket:
      return fmt::format("Socket({})", cause() ? cause()->message() : "");
    case Kind::EncryptSend:
      return fmt::format("EncryptSend({})", cause() ? cause()->chain_text() : "");
    case Kind::ClientState:
      return fmt::format("ClientState({})", cause() ? cause()->message() : "");
    case Kind::Disconnected:
      return fmt::format("Disconnected({})", node_ ? node_->tag.view() : "");
    case Kind::ServerError: {
      const ServerErrorCode* s = server_error_code();
      if (s == nullptr) return "ServerError";
      return fmt::format("ServerError {{ code: {}, text: {}, error_type: {}, backoff: {} }}", s->code(),
                         debug_str(s->text()), debug_option(s->error_type()), debug_option(s->backoff()));
    }
    case Kind::UnexpectedResponseType:
      return fmt::format("UnexpectedResponseType {{ got: {} }}", debug_option(text_));
    case Kind::InternalChannelClosed:
      return "InternalChannelClosed";
    case Kind::DuplicateRequestId:
      return fmt::format("DuplicateRequestId({})", debug_str(request_id()));
    case Kind::EncodeError:
      return fmt::format("EncodeError({})", cause() ? cause()->chain_text() : "");
    case Kind::ParseError:
      return fmt::format("ParseError({})", cause() ? cause()->chain_text() : "");
  }
  return "IqError";
}

ClientError ClientError::not_connected() { return ClientError(Kind::NotConnected, "client is not connected"); }
ClientError ClientError::socket(socket::SocketError e) {
  std::string m = fmt::format("socket error: {}", e.message());
  return ClientError(Kind::Socket, std::move(m), std::make_shared<const socket::SocketError>(std::move(e)));
}
ClientError ClientError::encrypt_send(socket::EncryptSendError e) {
  std::string m = fmt::format("encrypt/send error: {}", e.message());
  return ClientError(Kind::EncryptSend, std::move(m), std::make_shared<const socket::EncryptSendError>(std::move(e)));
}
ClientError ClientError::not_logged_in() { return ClientError(Kind::NotLoggedIn, "client is not logged in"); }
ClientError ClientError::iq(IqError e) {
  std::string m = fmt::format("IQ request failed: {}", e.message());
  return ClientError(Kind::Iq, std::move(m), std::make_shared<const IqError>(std::move(e)));
}
ClientError ClientError::internal(std::shared_ptr<const Error> e) {
  std::string m = e ? e->message() : std::string();
  return ClientError(Kind::Internal, std::move(m), std::move(e));
}

const socket::SocketError* ClientError::socket_error() const noexcept {
  return kind_ == Kind::Socket ? dynamic_cast<const socket::SocketError*>(cause()) : nullptr;
}
const socket::EncryptSendError* ClientError::encrypt_send_error() const noexcept {
  return kind_ == Kind::EncryptSend ? dynamic_cast<const socket::EncryptSendError*>(cause()) : nullptr;
}
const IqError* ClientError::iq_error() const noexcept {
  return kind_ == Kind::Iq ? dynamic_cast<const IqError*>(cause()) : nullptr;
}

IqError ClientError::into_iq_error() const {
  switch (kind_) {
    case Kind::NotConnected:
      return IqError::not_connected();
    case Kind::Socket:
      if (const auto* s = socket_error()) return IqError::socket(*s);
      break;
    case Kind::EncryptSend:
      if (const auto* s = encrypt_send_error()) return IqError::encrypt_send(*s);
      break;
    default:
      break;
  }
  return IqError::client_state(*this);
}

}  // namespace oriel::request
