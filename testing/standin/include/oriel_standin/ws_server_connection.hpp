#pragma once
// One client connection accepted by a WsServer: what the client sent (its upgrade request,
// its messages, how it closed) and the moves a test script makes on it. Actions are queued
// and carried out in order on the server's thread; every member may be called from any
// thread. Waits are bounded (kWaitLimit) so a failing test ends instead of hanging.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oriel_standin {

inline constexpr std::chrono::seconds kWaitLimit{10};

// Polls `done` every millisecond until it holds (true) or kWaitLimit passed (false). For
// the test thread, waiting on state other threads change.
template <class F>
bool eventually(F done) {
  auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The client's upgrade request as received.
struct UpgradeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // The first value of the header (case-insensitive name), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// How the client's side of the connection ended, as the server saw it.
struct ClientEnd {
  bool close_frame = false;  // the client sent a close frame
  std::uint16_t code = 0;    // its code (0 when it had none)
  std::string reason;
  std::string error;  // the read error otherwise ("" for a clean end of stream)
};

class WsServerConnection {
 public:
  // One action for the server's writer; built by the members below.
  struct Action;
  class Impl;

  ~WsServerConnection();
  WsServerConnection(const WsServerConnection&) = delete;
  WsServerConnection& operator=(const WsServerConnection&) = delete;

  // Position among the server's connections, from 0.
  std::size_t index() const { return index_; }
  const UpgradeRequest& request() const { return request_; }

  // Frames to the client.
  void send_binary(std::vector<std::uint8_t> bytes);
  void send_text(std::string text);
  void send_ping(std::string payload = {});
  void send_pong(std::string payload = {});
  // A close frame with `code` and `reason` (the client answers; the stream then ends).
  void close(std::uint16_t code, std::string reason = {});
  // A close frame without payload.
  void close_without_payload();
  // Ends the TLS session (close_notify) and then the TCP stream, without a WebSocket close
  // frame: the client sees a clean end of stream. The client's own end is not recorded.
  void end_stream();
  // Closes the TCP socket at once: no close frame, no TLS close.
  void drop_tcp();
  // Writes `bytes` straight into the TLS stream, outside WebSocket framing.
  void send_raw(std::vector<std::uint8_t> bytes);
  // A binary frame header announcing `length` payload bytes (none of which follow).
  void send_frame_header(std::uint64_t length);
  // Stops reading from the client once the read in progress has delivered its message
  // (pings go unanswered, the client's writes back up) until resume().
  void stall();
  void resume();

  // Binary messages received so far, in order.
  std::vector<std::vector<std::uint8_t>> received() const;
  std::size_t received_count() const;
  // Payload bytes of the binary messages received so far.
  std::uint64_t received_bytes() const;
  // Waits until `n` binary messages have arrived; false after kWaitLimit.
  bool wait_for_messages(std::size_t n) const;
  // Waits until the client's side has ended; its end, or none after kWaitLimit.
  std::optional<ClientEnd> wait_for_end() const;
  bool ended() const;

 private:
  friend class WsServer;
  WsServerConnection(std::size_t index, UpgradeRequest request, std::shared_ptr<Impl> impl, bool record);
  void push(Action action);
  void on_message(std::vector<std::uint8_t> bytes);
  void on_message_counted(std::size_t size);
  void on_end(ClientEnd end);

  std::size_t index_;
  UpgradeRequest request_;
  std::shared_ptr<Impl> impl_;
  bool record_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::size_t received_count_ = 0;
  std::uint64_t received_bytes_ = 0;
  std::optional<ClientEnd> end_;
};

}  // namespace oriel_standin
