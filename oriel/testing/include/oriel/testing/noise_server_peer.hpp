#pragma once

// The service's side of a Noise connection over a MemoryServerEnd, for tests: reads the
// connection header and the handshake frames, answers through oriel_noise's test
// responder, and then encrypts and decrypts frames of the encrypted phase.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/testing/memory_transport.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_noise/handshake.hpp"
#include "oriel_noise/testing/responder.hpp"

namespace oriel::testing {

class NoiseServerPeer {
 public:
  NoiseServerPeer(std::shared_ptr<MemoryServerEnd> end, oriel_noise::testing::NoiseResponder responder)
      : end_(std::move(end)), responder_(std::move(responder)) {}

  // Reads the client's first write: the connection header, then the hello frame.
  boost::asio::awaitable<std::expected<oriel_noise::Bytes, std::string>> read_hello();
  // The next complete frame from the client's writes; an error once the client is gone.
  boost::asio::awaitable<std::expected<oriel_noise::Bytes, std::string>> read_frame();
  // The whole server side: hello, answer, and the client finish after a full hello; the
  // transport ciphers are ready afterwards.
  boost::asio::awaitable<std::expected<void, std::string>> accept();

  // The next client frame of the encrypted phase, decrypted with the next counter.
  boost::asio::awaitable<std::expected<oriel_noise::Bytes, std::string>> recv_plaintext();
  // `plaintext` encrypted with the next counter and framed (not sent).
  oriel_noise::Bytes seal(oriel_noise::ByteView plaintext);
  // seal, then one server message.
  boost::asio::awaitable<bool> send_plaintext(oriel_noise::Bytes plaintext);

  oriel_noise::testing::NoiseResponder& responder() { return responder_; }
  MemoryServerEnd& end() { return *end_; }
  // The routing info of the connection header, when the pre-intro was sent.
  const std::optional<oriel_noise::Bytes>& routing_info() const { return routing_info_; }
  // Counter of the next client frame to decrypt.
  std::uint32_t read_counter() const { return read_counter_; }

 private:
  std::shared_ptr<MemoryServerEnd> end_;
  oriel_noise::testing::NoiseResponder responder_;
  oriel_noise::framing::FrameDecoder decoder_;
  std::optional<oriel_noise::Bytes> routing_info_;
  std::optional<oriel_noise::TransportCiphers> ciphers_;
  std::uint32_t read_counter_ = 0;
  std::uint32_t write_counter_ = 0;
};

}  // namespace oriel::testing
