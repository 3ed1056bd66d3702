#pragma once

// The client fields that the handshake exchange and the frame send and receive use. The
// client core implements this interface on its Client; tests implement it with a fake.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/error.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/stats/session_stats.hpp"
#include "oriel_noise/bytes.hpp"
#include "oriel_noise/handshake.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel::socket {

class NoiseSocket;

// What one handshake attempt reads of the device record: a snapshot, never written back
// directly (changes go through ClientFields' commands).
struct HandshakeDevice {
  // The Noise static key pair: the client's static key in every pattern.
  oriel_signal::KeyPair noise_key;
  // Whether the record holds the account's own phone-number JID (the device is linked).
  bool has_phone_number_jid = false;
  // The cached server certificate chain, if any.
  std::optional<oriel_noise::VerifiedCertChain> server_cert_chain;
  // Opaque bytes the server gave for faster reconnection, if any.
  std::optional<oriel_noise::Bytes> edge_routing_info;
  // The login payload: the record's ClientPayload, encoded.
  oriel_noise::Bytes login_payload;
};

// Shared (std::shared_ptr) and usable from any task of the client's runtime. Operations
// that return awaitables need `this` alive until they complete; callers in this package
// hold the shared pointer for that long.
class ClientFields {
 public:
  virtual ~ClientFields() = default;

  // A snapshot of the device record for one handshake attempt.
  virtual boost::asio::awaitable<HandshakeDevice> handshake_device() = 0;
  // Applies the device command that stores `chain` as the cached server certificate chain,
  // and completes once it is applied.
  virtual boost::asio::awaitable<void> set_server_cert_chain(oriel_noise::VerifiedCertChain chain) = 0;
  // Applies the device command that clears the cached chain, and completes once applied.
  virtual boost::asio::awaitable<void> clear_server_cert_chain() = 0;
  // The client's shared counter that forces XX while it is non-zero (0 when the client is
  // built, shared by all its connection attempts, as long-lived as the client).
  virtual std::atomic<std::uint32_t>& force_xx_count() = 0;
  // The client's one SessionStats record (handed to each connection's socket); may be null.
  virtual std::shared_ptr<oriel_core::stats::SessionStats> session_stats() = 0;
  // A new reference to the current connection's socket, or null while there is none. Holds
  // the socket slot's lock only to copy the reference.
  virtual boost::asio::awaitable<std::shared_ptr<NoiseSocket>> noise_socket() = 0;
  // Encodes `node` for sending: flags byte 0, then the binary node. The client core adds its
  // debug log and its waiters for outgoing nodes around this encoding.
  virtual oriel_binary::BinaryResult<std::vector<std::uint8_t>> marshal_node_for_send(const oriel_binary::Node& node);
};

}  // namespace oriel::socket
