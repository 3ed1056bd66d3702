#pragma once

// The handshake exchange of one connection attempt: runs the Noise handshake over an opened
// transport (IK on a cached server key when allowed, else XX; XX fallback when the server
// refuses IK), keeps or forgets the cached server certificate chain, and builds the
// connection's encrypted socket.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/noise_socket.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_noise/handshake.hpp"

namespace oriel::handshake {

// Each wait for a handshake frame gets this long; the timer restarts after every event that
// does not complete a frame.
inline constexpr oriel_core::Duration kFrameWaitLimit = oriel_core::Duration::from_secs(20);

// The client's handshake error (the Noise module's error travels inside Core).
class HandshakeError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    TransportError,         // "Transport error: {}"
    Core,                   // "Core handshake error: {}"
    Timeout,                // "Timed out waiting for handshake response"
    EventStreamClosed,      // "Transport event stream closed before handshake completed"
    TransportDisconnected,  // "Disconnected during handshake"
    UnexpectedEvent,        // "Unexpected event during handshake: {}"
  };

  static HandshakeError transport_error(oriel_core::Error source);
  static HandshakeError core(oriel_noise::HandshakeError source);
  static HandshakeError timeout();
  static HandshakeError event_stream_closed();
  static HandshakeError transport_disconnected();
  static HandshakeError unexpected_event(std::string text);

  Kind kind() const { return kind_; }
  // The Noise module's error of a Core error; null otherwise.
  const oriel_noise::HandshakeError* core_error() const { return core_.get(); }
  // Whether an IK attempt failing with this error shows the cached server key can no
  // longer be trusted. Only Core errors qualify.
  bool is_crypto_fatal() const;

 private:
  HandshakeError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const oriel_noise::HandshakeError> core_;
};

template <class T>
using HandshakeResult = std::expected<T, HandshakeError>;

// A finished handshake: the transport ciphers and, after XX or XX fallback, the verified
// certificate chain (none after IK).
struct HandshakeSuccess {
  oriel_noise::NoiseCipher write;
  oriel_noise::NoiseCipher read;
  std::optional<oriel_noise::VerifiedCertChain> verified_chain;
};

// Whether a cached chain allows IK at `now_secs`: every bound admits now, and a bound of 0
// (not given) never does.
bool chain_allows_ik(const oriel_noise::VerifiedCertChain& chain, std::int64_t now_secs);

// Sends the connection header (with the edge-routing pre-intro when `edge_routing_info` is
// given and fits) and the first handshake frame as one transport write.
boost::asio::awaitable<HandshakeResult<void>> send_first_handshake_message(
    std::shared_ptr<oriel_core::net::Transport> transport, oriel_noise::Bytes hello,
    std::optional<oriel_noise::Bytes> edge_routing_info);

// The next complete frame from the transport's events. Each wait is limited to
// kFrameWaitLimit on `runtime`'s clock. `events` and `decoder` belong to the caller and must
// stay alive until the returned awaitable completes; bytes beyond the frame stay in
// `decoder`.
boost::asio::awaitable<HandshakeResult<oriel_noise::framing::Frame>> recv_frame(
    std::shared_ptr<oriel_core::runtime::Runtime> runtime, oriel_core::net::TransportEventReceiver& events,
    oriel_noise::framing::FrameDecoder& decoder);

// One connection attempt's handshake on an opened transport, as the client's connect
// routine runs it. Chooses IK or XX (see chain_allows_ik and ClientFields::force_xx_count),
// runs it, and then:
// - on success stores a newly verified chain (linked devices only), resets force_xx_count
//   and returns the connection's NoiseSocket, built with the client's SessionStats;
// - on failure of an IK attempt that did not fall back, with a crypto-fatal error, raises
//   force_xx_count and clears the cached chain; in every failure disconnects the transport
//   before returning the error.
// `events` is the transport's event receiver, the caller's: it must stay alive until the
// awaitable completes and serves the encrypted phase afterwards (with a new decoder).
boost::asio::awaitable<HandshakeResult<std::shared_ptr<socket::NoiseSocket>>> do_handshake(
    std::shared_ptr<oriel_core::runtime::Runtime> runtime, std::shared_ptr<socket::ClientFields> client,
    std::shared_ptr<oriel_core::net::Transport> transport, oriel_core::net::TransportEventReceiver& events);

}  // namespace oriel::handshake
