#pragma once
// The service's side of one client connection in the stand-in: the connection header, the
// Noise handshake as responder, then encrypted frames carrying binary-encoded nodes. It
// records what the client sent and lets a test push nodes or act on the WebSocket below.
// Frame handling runs on the server's thread; the other members may be called from any
// thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_noise/handshake.hpp"
#include "oriel_noise/testing/responder.hpp"
#include "oriel_standin/ws_server_connection.hpp"

namespace oriel_standin {

class StandInConnection {
 public:
  enum class Phase { AwaitingHeader, AwaitingHello, AwaitingFinish, Established, Failed };
  // Called on the server's thread with each node the client sent; the nodes it returns are
  // sent back in order.
  using NodeHandler = std::function<std::vector<oriel_binary::Node>(StandInConnection&, const oriel_binary::Node&)>;

  // With `keep_nodes` false the connection counts the nodes it receives without keeping
  // them (nodes() stays empty; a handler still sees each).
  StandInConnection(std::shared_ptr<WsServerConnection> ws, oriel_noise::testing::NoiseResponder responder,
                    NodeHandler handler, bool keep_nodes = true);

  // The WebSocket below: close codes, dropped streams, garbage, stalls, raw frames.
  WsServerConnection& ws() { return *ws_; }

  // Encrypts and sends `node` (flags byte 0, never compressed). False before the handshake
  // completed or when the node cannot be encoded.
  bool push_node(const oriel_binary::Node& node);
  // Answers the client hello with `message` (framed) instead of the responder's answer,
  // then takes no further frames: a malformed server hello for the client's error paths.
  // Call it before the hello arrives.
  void answer_hello_with(std::vector<std::uint8_t> message);
  // Sends `node` as the first encrypted frame once the handshake completes (the login
  // answer). Call it before the handshake completes.
  void send_after_handshake(oriel_binary::Node node);
  // Sends `plaintext` (flags byte included) as one encrypted frame.
  bool push_plaintext(const std::vector<std::uint8_t>& plaintext);

  Phase phase() const;
  oriel_noise::testing::NoiseResponder::Mode handshake_mode() const;
  // The routing info of the connection header's pre-intro, when the client sent one.
  std::optional<std::vector<std::uint8_t>> routing_info() const;
  // What the client's handshake carried: its static key and login payload (from the client
  // finish of XX and XX fallback, or the IK hello). None before then.
  std::optional<oriel_noise::Key32> client_static() const;
  std::optional<std::vector<std::uint8_t>> client_payload() const;
  // The device the login payload names (its user number on the phone-number server and
  // its device number); none before the handshake or when the payload names no user.
  std::optional<oriel_binary::Jid> client_device() const;
  // Why the connection failed (Phase::Failed), else empty.
  std::string failure() const;

  // Nodes received so far, in order, and how many.
  std::vector<oriel_binary::Node> nodes() const;
  std::size_t node_count() const;
  // Waits until the handshake completed; false after kWaitLimit or on failure.
  bool wait_for_handshake() const;
  // Waits until `n` nodes have arrived; false after kWaitLimit.
  bool wait_for_nodes(std::size_t n) const;

  // Server thread: one binary WebSocket message from the client.
  void on_message(const std::vector<std::uint8_t>& bytes);

 private:
  void fail(std::string why);
  // `received` collects the decoded nodes for the handler.
  void on_frame(oriel_noise::framing::Frame& frame, std::vector<oriel_binary::Node>& received);
  bool send_encrypted_locked(const std::vector<std::uint8_t>& plaintext);

  std::shared_ptr<WsServerConnection> ws_;
  NodeHandler handler_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  oriel_noise::testing::NoiseResponder responder_;
  Phase phase_ = Phase::AwaitingHeader;
  std::vector<std::uint8_t> header_bytes_;
  oriel_noise::framing::FrameDecoder decoder_;
  std::optional<std::vector<std::uint8_t>> routing_info_;
  std::optional<oriel_noise::TransportCiphers> ciphers_;
  std::uint32_t read_counter_ = 0;
  std::uint32_t write_counter_ = 0;
  bool keep_nodes_;
  std::vector<oriel_binary::Node> nodes_;
  std::size_t node_count_ = 0;
  std::string failure_;
  std::optional<std::vector<std::uint8_t>> hello_answer_;
  std::optional<oriel_binary::Node> after_handshake_;
};

}  // namespace oriel_standin
