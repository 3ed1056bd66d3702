#pragma once

// SecretPort: what the receive pipeline asks of message secrets about a decrypted message:
// the secret it carries kept, the message a secret-encrypted add-on stands for, and a bot
// reply sealed with a message secret opened; and what the disconnect asks: every queued
// secret written.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel/message/shared_message.hpp"
#include "oriel_core/types/shared_bytes.hpp"

namespace oriel::msg_secret {

class SecretPort {
 public:
  using SharedInfo = message::SharedInfo;
  using SharedMessage = message::SharedMessage;

  virtual ~SecretPort() = default;

  // Keeps the message secret a received message carries.
  virtual boost::asio::awaitable<void> capture_inbound_msg_secret(SharedMessage message, SharedInfo info) = 0;
  // The message a secret-encrypted add-on stands for, or none.
  virtual boost::asio::awaitable<std::optional<oriel_proto::Message>> decrypt_secret_encrypted_message(
      SharedMessage message, SharedInfo info) = 0;
  // A bot reply sealed with a message secret (its ciphertext and version).
  virtual boost::asio::awaitable<void> handle_msmsg_payload(SharedInfo info, oriel_core::SharedBytes payload,
                                                            std::uint8_t version) = 0;
  // Direct mode from now on and one write of what is pending, bounded by 5 s.
  virtual boost::asio::awaitable<void> flush_message_secrets() = 0;
};


}  // namespace oriel::msg_secret
