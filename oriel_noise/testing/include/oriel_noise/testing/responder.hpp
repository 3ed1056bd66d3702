#pragma once

// The server side of the XX, IK and XX fallback handshakes, as a peer for tests: it answers
// a client hello (full, IK, or IK that it cannot accept, which it turns into a fallback),
// reads the client finish, and splits into the server's transport ciphers.

#include <expected>
#include <optional>
#include <string>

#include "oriel_noise/handshake.hpp"
#include "oriel_noise/noise_state.hpp"

namespace oriel_noise::testing {

class NoiseResponder {
 public:
  enum class Mode { None, Xx, Ik, XxFallback };

  // `static_keys` is the server's static key pair, `cert_chain` the encoded chain it sends
  // in a full server hello. `ephemeral` fixes the server's ephemeral key (else random).
  NoiseResponder(oriel_signal::KeyPair static_keys, Bytes cert_chain, Bytes prologue,
                 std::optional<oriel_signal::KeyPair> ephemeral = std::nullopt);

  // Answers the client hello. An IK hello that decrypts under this server's static key is
  // accepted (the handshake is then complete); any other IK hello gets a full fallback hello.
  std::expected<Bytes, std::string> respond(ByteView client_hello);
  // Reads the client finish of XX or XX fallback.
  std::expected<void, std::string> read_client_finish(ByteView client_finish);

  Mode mode() const { return mode_; }
  bool complete() const { return complete_; }
  // The client's static public key and login payload, once received.
  const std::optional<Key32>& client_static() const { return client_static_; }
  const std::optional<Bytes>& client_payload() const { return client_payload_; }
  const NoiseState& noise_state() const { return *state_; }
  // The server's ciphers: `read` for client-to-server frames, `write` for the others.
  std::expected<TransportCiphers, std::string> split() const;

 private:
  std::expected<Bytes, std::string> full_hello(const Key32& client_ephemeral);

  oriel_signal::KeyPair static_keys_;
  oriel_signal::KeyPair ephemeral_;
  Bytes cert_chain_;
  Bytes prologue_;
  std::optional<NoiseState> state_;
  Mode mode_ = Mode::None;
  bool complete_ = false;
  std::optional<Key32> client_ephemeral_;
  std::optional<Key32> client_static_;
  std::optional<Bytes> client_payload_;
};

}  // namespace oriel_noise::testing
