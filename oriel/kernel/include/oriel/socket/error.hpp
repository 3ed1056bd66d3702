#pragma once

// The errors of the encrypted frame socket: EncryptSendError on the send path (a kind with a
// source error), SharedSendFailure to hand one transport failure to several waiters, and
// SocketError for the socket level (the receive path and the client).

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "oriel_binary/error.hpp"
#include "oriel_core/error.hpp"
#include "oriel_noise/noise_state.hpp"

namespace oriel::socket {

enum class EncryptSendErrorKind : std::uint8_t {
  Crypto,         // "cryptography error"
  Framing,        // "framing error"
  Transport,      // "transport error"
  Join,           // "task join error" (never produced by the socket)
  ChannelClosed,  // "sender channel closed"
  Poisoned,       // "sender poisoned by an earlier transport failure"
};

std::string_view to_string(EncryptSendErrorKind kind);

// Displays as the kind's text alone; the source is its cause (walk the chain for it).
class EncryptSendError : public oriel_core::Error {
 public:
  EncryptSendError(EncryptSendErrorKind kind, std::shared_ptr<const oriel_core::Error> source)
      : oriel_core::Error(std::string(to_string(kind)), std::move(source)), kind_(kind) {}
  // Keeps `source` with its dynamic type.
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, oriel_core::Error>
  EncryptSendError(EncryptSendErrorKind kind, E&& source)
      : EncryptSendError(kind, std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(source))) {}

  // ChannelClosed with the source "sender task channel closed unexpectedly".
  static EncryptSendError channel_closed();

  EncryptSendErrorKind kind() const { return kind_; }
  // The source error (never null for errors built by the socket).
  const oriel_core::Error* source() const { return cause(); }

 private:
  EncryptSendErrorKind kind_;
};

// One EncryptSendError shared by several waiters; displays as that error's text and keeps it
// as its cause.
class SharedSendFailure : public oriel_core::Error {
 public:
  explicit SharedSendFailure(std::shared_ptr<const EncryptSendError> shared)
      : oriel_core::Error(shared->message(), shared), shared_(std::move(shared)) {}
  const EncryptSendError& shared() const { return *shared_; }

 private:
  std::shared_ptr<const EncryptSendError> shared_;
};

// The socket-level error. The display text never includes the payload, which is the cause.
class SocketError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    SocketClosed,  // "socket is closed"
    Io,            // "I/O error"
    Cipher,        // "noise cipher operation failed"
    Marshal,       // "binary protocol marshalling failed"
  };

  static SocketError socket_closed();
  static SocketError io(oriel_core::Error source);
  static SocketError cipher(oriel_noise::NoiseError source);
  static SocketError marshal(const oriel_binary::BinaryError& source);

  Kind kind() const { return kind_; }

 private:
  SocketError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

}  // namespace oriel::socket
