#pragma once

// The client's Noise handshakes (always the initiator): XX, IK, and XX fallback after a
// refused IK attempt, with the check of the server's certificate chain. Pure computations
// over bytes: sending and receiving frames is the caller's business.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oriel_core/error.hpp"
#include "oriel_noise/bytes.hpp"
#include "oriel_noise/noise_state.hpp"
#include "oriel_proto/handshake.pb.hpp"
#include "oriel_proto/wire.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_noise {

using oriel_signal::KeyPair;

inline constexpr std::string_view kXxProtocolName = "Noise_XX_25519_AESGCM_SHA256";
inline constexpr std::string_view kIkProtocolName = "Noise_IK_25519_AESGCM_SHA256";
inline constexpr std::string_view kXxFallbackProtocolName = "Noise_XXfallback_25519_AESGCM_SHA256";

// The service's root public key, the signer of the intermediate certificate. A constant of
// the program (chosen at build time); only tests replace it, through test_seams.hpp.
const Key32& server_root_public_key();

class HandshakeError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    ProtobufDecode,
    IncompleteResponse,
    Crypto,
    CertVerification,
    UnexpectedLength,
    InvalidKeyLength,
    Noise,
  };

  static HandshakeError protobuf_decode(const oriel_proto::wire::DecodeError& e);
  static HandshakeError incomplete_response();
  static HandshakeError crypto(std::string text);
  static HandshakeError cert_verification(std::string text);
  static HandshakeError unexpected_length(std::size_t expected, std::size_t got, std::string what);
  static HandshakeError invalid_key_length();
  static HandshakeError noise(const NoiseError& e);

  Kind kind() const { return kind_; }

 private:
  HandshakeError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

template <class T>
using HandshakeResult = std::expected<T, HandshakeError>;

// The server's certificate chain as verified: keys and validity bounds (Unix seconds, 0
// where the certificate does not say). The leaf key is the server's static key.
struct VerifiedCertChain {
  Key32 intermediate_key{};
  std::uint64_t intermediate_not_before = 0;
  std::uint64_t intermediate_not_after = 0;
  Key32 leaf_key{};
  std::uint64_t leaf_not_before = 0;
  std::uint64_t leaf_not_after = 0;

  // True when every bound present (non-zero) admits `now_secs`: not_before <= now < not_after.
  bool valid_at(std::int64_t now_secs) const;
  friend bool operator==(const VerifiedCertChain&, const VerifiedCertChain&) = default;
};

// The transport ciphers of a finished handshake: `write` for client-to-server frames,
// `read` for server-to-client ones.
struct TransportCiphers {
  NoiseCipher write;
  NoiseCipher read;
};

struct XxHandshakeOutcome {
  NoiseCipher write;
  NoiseCipher read;
  VerifiedCertChain verified_chain;
};

// What an IK attempt hands to the XX fallback.
struct IkFallbackInputs {
  Bytes payload;
  KeyPair ephemeral;
  KeyPair static_keys;
  Bytes server_hello;  // the whole server hello frame payload
};

// The answer to an IK hello: Complete with the transport ciphers, or Fallback.
using IkHandshakeOutcome = std::variant<TransportCiphers, std::unique_ptr<IkFallbackInputs>>;

struct ServerHelloParts {
  Bytes ephemeral;
  Bytes static_key;
  Bytes payload;
};

namespace HandshakeUtils {

oriel_proto::HandshakeMessage build_client_hello(const Key32& ephemeral_public);
oriel_proto::HandshakeMessage build_ik_client_hello(const Key32& ephemeral_public, Bytes static_ciphertext,
                                                    Bytes payload_ciphertext);
oriel_proto::HandshakeMessage build_client_finish(Bytes static_ciphertext, Bytes payload_ciphertext);
// The server hello of a handshake message; its ephemeral, when present, must be 32 bytes.
HandshakeResult<oriel_proto::HandshakeMessage::ServerHello> parse_server_hello_body(ByteView bytes);
// As above, with ephemeral, static key and payload all required.
HandshakeResult<ServerHelloParts> parse_server_hello(ByteView bytes);
// The certificate chain checks, in order; the signatures cover the details as received.
HandshakeResult<VerifiedCertChain> verify_server_cert(ByteView chain_bytes, const Key32& server_static);

}  // namespace HandshakeUtils

// XEdDSA check of one certificate: "Missing {name} signature", "{name} signature failed
// XEdDSA verify".
HandshakeResult<void> verify_cert_step(const Key32& signer_key, ByteView signed_bytes,
                                       const std::optional<Bytes>& signature, std::string_view name);

namespace NoiseHandshake {

// X25519 of `private_key` and `public_key` mixed into the state's keys.
HandshakeResult<void> mix_shared_secret(NoiseState& state, ByteView private_key, ByteView public_key);
// The two transport ciphers (write, read).
HandshakeResult<TransportCiphers> finish(const NoiseState& state);

}  // namespace NoiseHandshake

// The full handshake: client hello, server hello with the certificate chain, client finish.
class XxHandshakeState {
 public:
  // Generates the ephemeral key pair; copies the static keys and the encoded login payload.
  static HandshakeResult<XxHandshakeState> create(const KeyPair& static_keys, ByteView payload, ByteView prologue);

  HandshakeResult<Bytes> build_client_hello() const;
  // Reads the server hello, verifies the chain (also against the clock) and returns the
  // client finish. Any error ends the handshake.
  HandshakeResult<Bytes> read_server_hello_and_build_client_finish(ByteView server_hello);
  HandshakeResult<XxHandshakeOutcome> finish() &&;

  const NoiseState& noise_state() const { return state_; }
  const KeyPair& ephemeral() const { return ephemeral_; }

 private:
  XxHandshakeState(NoiseState state, KeyPair ephemeral, KeyPair static_keys, Bytes payload)
      : state_(std::move(state)), ephemeral_(std::move(ephemeral)), static_keys_(std::move(static_keys)),
        payload_(std::move(payload)) {}
  NoiseState state_;
  KeyPair ephemeral_;
  KeyPair static_keys_;
  Bytes payload_;
  std::optional<VerifiedCertChain> verified_chain_;
};

// The resumed handshake against a server static key the client already trusts.
class IkHandshakeState {
 public:
  static HandshakeResult<IkHandshakeState> create(const KeyPair& static_keys, const Key32& remote_static,
                                                  ByteView payload, ByteView prologue);

  // Already carries the encrypted static key and login payload.
  HandshakeResult<Bytes> build_client_hello();
  // Complete, or Fallback when the server answered with a full hello (it has a static key).
  HandshakeResult<IkHandshakeOutcome> read_server_hello(ByteView server_hello) &&;

  const NoiseState& noise_state() const { return state_; }
  const KeyPair& ephemeral() const { return ephemeral_; }

 private:
  IkHandshakeState(NoiseState state, KeyPair ephemeral, KeyPair static_keys, Key32 remote_static, Bytes payload)
      : state_(std::move(state)), ephemeral_(std::move(ephemeral)), static_keys_(std::move(static_keys)),
        remote_static_(remote_static), payload_(std::move(payload)) {}
  NoiseState state_;
  KeyPair ephemeral_;
  KeyPair static_keys_;
  Key32 remote_static_;
  Bytes payload_;
};

// XX fallback: restarts from the server's full answer to an IK hello, reusing the IK
// attempt's ephemeral key.
class XxFallbackHandshakeState {
 public:
  static HandshakeResult<XxFallbackHandshakeState> from_ik_failure(IkFallbackInputs inputs, ByteView prologue);

  HandshakeResult<Bytes> build_client_finish();
  HandshakeResult<XxHandshakeOutcome> finish() &&;

  const NoiseState& noise_state() const { return state_; }

 private:
  XxFallbackHandshakeState(NoiseState state, IkFallbackInputs inputs)
      : state_(std::move(state)), inputs_(std::move(inputs)) {}
  NoiseState state_;
  IkFallbackInputs inputs_;
  std::optional<VerifiedCertChain> verified_chain_;
};

}  // namespace oriel_noise
