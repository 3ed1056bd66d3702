#include "oriel/socket/error.hpp"

namespace oriel::socket {

std::string_view to_string(EncryptSendErrorKind kind) {
  switch (kind) {
    case EncryptSendErrorKind::Crypto:
      return "cryptography error";
    case EncryptSendErrorKind::Framing:
      return "framing error";
    case EncryptSendErrorKind::Transport:
      return "transport error";
    case EncryptSendErrorKind::Join:
      return "task join error";
    case EncryptSendErrorKind::ChannelClosed:
      return "sender channel closed";
    case EncryptSendErrorKind::Poisoned:
      return "sender poisoned by an earlier transport failure";
  }
  return "unknown";
}

EncryptSendError EncryptSendError::channel_closed() {
  return EncryptSendError(EncryptSendErrorKind::ChannelClosed,
                          oriel_core::Error("sender task channel closed unexpectedly"));
}

SocketError SocketError::socket_closed() { return SocketError(Kind::SocketClosed, "socket is closed", nullptr); }

SocketError SocketError::io(oriel_core::Error source) {
  return SocketError(Kind::Io, "I/O error", std::make_shared<const oriel_core::Error>(std::move(source)));
}

SocketError SocketError::cipher(oriel_noise::NoiseError source) {
  return SocketError(Kind::Cipher, "noise cipher operation failed",
                     std::make_shared<const oriel_noise::NoiseError>(std::move(source)));
}

SocketError SocketError::marshal(const oriel_binary::BinaryError& source) {
  return SocketError(Kind::Marshal, "binary protocol marshalling failed",
                     std::make_shared<const oriel_core::Error>(source.message()));
}

}  // namespace oriel::socket
