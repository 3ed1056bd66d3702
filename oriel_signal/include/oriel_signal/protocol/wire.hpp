#pragma once

// The four Signal messages that travel inside encrypted stanzas: the whisper message of an
// established session, the session-opening pre-key message, the group message and the
// sender-key hand-out. Each is immutable once built or parsed and may be shared between
// threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "oriel_proto/shared_bytes.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/protocol/error.hpp"

namespace oriel_signal::protocol {

using oriel_proto::SharedBytes;
template <class T>
using Result = std::expected<T, SignalProtocolError>;
using Mac8 = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kCiphertextMessageCurrentVersion = 3;

// A whisper message: version byte, body, 8-byte MAC. The ciphertext is a range of the
// shared buffer, never copied out.
class SignalMessage {
 public:
  // Builds the message and its MAC. Fails only with InvalidMacKeyLength.
  static Result<SignalMessage> create(std::uint8_t message_version, ByteView mac_key,
                                      const PublicKey& sender_ratchet_key, std::uint32_t counter,
                                      std::uint32_t previous_counter, ByteView ciphertext,
                                      const PublicKey& sender_identity_key,
                                      const PublicKey& receiver_identity_key);
  // Parses received bytes; the buffer is kept on success. The MAC is not checked here.
  static Result<SignalMessage> try_from(SharedBytes serialized);

  // First 8 bytes of HMAC-SHA256 over 0x05|sender, 0x05|receiver, message.
  static Result<Mac8> compute_mac(const PublicKey& sender_identity_key,
                                  const PublicKey& receiver_identity_key, ByteView mac_key,
                                  ByteView message);
  // Constant-time check of the trailing MAC; a mismatch logs a warning and gives false.
  Result<bool> verify_mac(const PublicKey& sender_identity_key,
                          const PublicKey& receiver_identity_key, ByteView mac_key) const;
  // Where `ciphertext` lies in `serialized`; InvalidProtobufEncoding when absent or outside.
  static Result<std::pair<std::size_t, std::size_t>> ciphertext_range_from(
      ByteView serialized, std::optional<ByteView> ciphertext);

  const SharedBytes& serialized() const { return serialized_; }
  ByteView body() const { return serialized_.span(); }
  ByteView ciphertext() const {
    return serialized_.span().subspan(range_.first, range_.second - range_.first);
  }
  std::pair<std::size_t, std::size_t> ciphertext_range() const { return range_; }
  const PublicKey& sender_ratchet_key() const { return sender_ratchet_key_; }
  std::uint32_t counter() const { return counter_; }
  std::uint8_t message_version() const { return message_version_; }

 private:
  friend class PreKeySignalMessage;
  SignalMessage(SharedBytes serialized, std::pair<std::size_t, std::size_t> range,
                PublicKey ratchet_key, std::uint32_t counter, std::uint8_t version)
      : serialized_(std::move(serialized)),
        range_(range),
        sender_ratchet_key_(ratchet_key),
        counter_(counter),
        message_version_(version) {}
  // Steps 3 to 6 of the parse over `bytes` (version already checked).
  static Result<SignalMessage> parse_checked(SharedBytes bytes, std::uint8_t version);

  SharedBytes serialized_;
  std::pair<std::size_t, std::size_t> range_;
  PublicKey sender_ratchet_key_;
  std::uint32_t counter_;
  std::uint8_t message_version_;
};

// The session-opening message; its embedded whisper message shares its buffer.
class PreKeySignalMessage {
 public:
  static PreKeySignalMessage create(std::uint8_t message_version, std::uint32_t registration_id,
                                    std::optional<std::uint32_t> pre_key_id,
                                    std::uint32_t signed_pre_key_id, const PublicKey& base_key,
                                    const PublicKey& identity_key, const SignalMessage& message);
  static Result<PreKeySignalMessage> try_from(SharedBytes serialized);

  std::optional<std::uint32_t> pre_key_id() const { return pre_key_id_; }
  const SignalMessage& message() const { return message_; }
  const SharedBytes& serialized() const { return serialized_; }
  const PublicKey& base_key() const { return base_key_; }
  const PublicKey& identity_key() const { return identity_key_; }
  std::uint32_t registration_id() const { return registration_id_; }
  std::uint32_t signed_pre_key_id() const { return signed_pre_key_id_; }
  std::uint8_t message_version() const { return message_version_; }

 private:
  PreKeySignalMessage(std::optional<std::uint32_t> pre_key_id, SignalMessage message,
                      SharedBytes serialized, PublicKey base_key, PublicKey identity_key,
                      std::uint32_t registration_id, std::uint32_t signed_pre_key_id,
                      std::uint8_t version)
      : pre_key_id_(pre_key_id),
        message_(std::move(message)),
        serialized_(std::move(serialized)),
        base_key_(base_key),
        identity_key_(identity_key),
        registration_id_(registration_id),
        signed_pre_key_id_(signed_pre_key_id),
        message_version_(version) {}

  std::optional<std::uint32_t> pre_key_id_;
  SignalMessage message_;
  SharedBytes serialized_;
  PublicKey base_key_;
  PublicKey identity_key_;
  std::uint32_t registration_id_;
  std::uint32_t signed_pre_key_id_;
  std::uint8_t message_version_;
};

// A group message: version byte, body, 64-byte XEd25519 signature.
class SenderKeyMessage {
 public:
  // Builds and signs the message with `signature_key`, drawing the signature's random
  // input from `random`.
  static Result<SenderKeyMessage> create(std::uint8_t message_version, std::uint32_t chain_id,
                                         std::uint32_t iteration, Bytes ciphertext,
                                         RandomSource& random, const PrivateKey& signature_key);
  static Result<SenderKeyMessage> try_from(ByteView serialized);

  // The ciphertext, decoded again from the body on first access of a built message.
  Result<ByteView> ciphertext() const;
  // Checks the trailing signature with the sender's prepared signing key.
  Result<bool> verify_signature_prepared(const PreparedVerifyingKey& verifier) const;

  const Bytes& serialized() const { return serialized_; }
  std::uint32_t chain_id() const { return chain_id_; }
  std::uint32_t iteration() const { return iteration_; }
  std::uint8_t message_version() const { return message_version_; }

 private:
  struct Cell {
    std::once_flag once;
    std::optional<Bytes> value;
  };
  SenderKeyMessage(Bytes serialized, std::uint32_t chain_id, std::uint32_t iteration,
                   std::uint8_t version)
      : serialized_(std::move(serialized)),
        cell_(std::make_shared<Cell>()),
        chain_id_(chain_id),
        iteration_(iteration),
        message_version_(version) {}

  Bytes serialized_;
  std::shared_ptr<Cell> cell_;
  std::uint32_t chain_id_;
  std::uint32_t iteration_;
  std::uint8_t message_version_;
};

// The hand-out of a sender chain: chain id, iteration, chain key, signing public key.
class SenderKeyDistributionMessage {
 public:
  static SenderKeyDistributionMessage create(std::uint8_t message_version, std::uint32_t chain_id,
                                             std::uint32_t iteration,
                                             const crypto::Key32& chain_key,
                                             const PublicKey& signing_key);
  static Result<SenderKeyDistributionMessage> try_from(ByteView serialized);

  const Bytes& serialized() const { return serialized_; }
  const crypto::Key32& chain_key() const { return chain_key_; }
  const PublicKey& signing_key() const { return signing_key_; }
  std::uint32_t chain_id() const { return chain_id_; }
  std::uint32_t iteration() const { return iteration_; }
  std::uint8_t message_version() const { return message_version_; }

 private:
  SenderKeyDistributionMessage(Bytes serialized, const crypto::Key32& chain_key,
                               PublicKey signing_key, std::uint32_t chain_id,
                               std::uint32_t iteration, std::uint8_t version)
      : serialized_(std::move(serialized)),
        chain_key_(chain_key),
        signing_key_(signing_key),
        chain_id_(chain_id),
        iteration_(iteration),
        message_version_(version) {}

  Bytes serialized_;
  crypto::Key32 chain_key_;
  PublicKey signing_key_;
  std::uint32_t chain_id_;
  std::uint32_t iteration_;
  std::uint8_t message_version_;
};

// The result of an encryption.
using CiphertextMessage =
    std::variant<SignalMessage, PreKeySignalMessage, SenderKeyMessage, Bytes /* plaintext */>;

}  // namespace oriel_signal::protocol
