#pragma once

// The encrypted frame socket of one connection. Outgoing frame plaintexts enter a bounded
// queue; one sender task per socket numbers, encrypts, frames and writes them in queue
// order, coalescing frames queued together into one transport write, and tells each sender
// when the write carrying its frame was accepted. Inbound frames are decrypted by the
// client's receive path with the read cipher and read counter held here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/socket/error.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/stats/session_stats.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/oneshot.hpp"
#include "oriel_core/types/shared_bytes.hpp"
#include "oriel_noise/noise_state.hpp"

namespace oriel::testing {
class NoiseSocketPeer;
}  // namespace oriel::testing

namespace oriel::socket {

using SendResult = std::expected<void, EncryptSendError>;
// The reply of one queued frame, from the sender task.
using ReplyReceiver = oriel_core::sync::oneshot::Receiver<SendResult>;

// One queued outgoing frame.
struct SendJob {
  oriel_core::SharedBytes frame;  // flags byte and encoded stanza
  oriel_core::sync::oneshot::Sender<SendResult> reply;
};

// Shared by reference counting: the client keeps the current connection's socket, and
// every send in progress holds a reference. Dropping the last reference closes the queue
// and aborts the sender task; frames still queued are dropped and their waiters get
// ChannelClosed. All members may be used from any thread.
class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  static constexpr std::size_t kQueueCapacity = 8;
  static constexpr std::size_t kMaxBatchFrames = 16;
  static constexpr std::size_t kMaxBatchBytes = 65'536;
  // Frames with more plaintext than this are encrypted on the blocking pool.
  static constexpr std::size_t kInlineEncryptLimit = 16'384;
  static constexpr std::size_t kInitialOutputCapacity = 4'096;
  static constexpr std::uint32_t kCounterLimit = 0xFFFFFFFFu;

  // Starts the sender task on `runtime` (via Runtime::spawn) with the transport, the write
  // cipher and the optional statistics. Does no I/O. Both counters start at 0.
  static std::shared_ptr<NoiseSocket> with_stats(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                 std::shared_ptr<oriel_core::net::Transport> transport,
                                                 oriel_noise::NoiseCipher write_cipher,
                                                 oriel_noise::NoiseCipher read_cipher,
                                                 std::shared_ptr<oriel_core::stats::SessionStats> stats);

  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // enqueue_send then await_send: completes once the transport accepted the write that
  // carried `frame`, or with the frame's error. The socket keeps itself alive while the
  // awaitable runs. Cancelling the wait does not withdraw a frame already queued.
  boost::asio::awaitable<SendResult> encrypt_and_send(oriel_core::SharedBytes frame);
  // Queues `frame`, waiting while kQueueCapacity jobs are queued. ChannelClosed (and the
  // frame dropped) when the queue is closed.
  boost::asio::awaitable<std::expected<ReplyReceiver, EncryptSendError>> enqueue_send(oriel_core::SharedBytes frame);
  // The frame's outcome; ChannelClosed when the sender task dropped the reply.
  static boost::asio::awaitable<SendResult> await_send(ReplyReceiver reply);

  // Read side, for the receive path: the cipher of server-to-client frames and the nonce
  // counter of the next inbound frame.
  const oriel_noise::NoiseCipher& read_cipher() const { return *read_cipher_; }
  std::atomic<std::uint32_t>& read_counter() const { return *read_counter_; }

 private:
  // Starts a socket at any write counter.
  friend class oriel::testing::NoiseSocketPeer;

  NoiseSocket() = default;
  static std::shared_ptr<NoiseSocket> start(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                            std::shared_ptr<oriel_core::net::Transport> transport,
                                            oriel_noise::NoiseCipher write_cipher,
                                            oriel_noise::NoiseCipher read_cipher,
                                            std::shared_ptr<oriel_core::stats::SessionStats> stats,
                                            std::uint32_t write_counter);

  std::shared_ptr<const oriel_noise::NoiseCipher> read_cipher_;
  std::shared_ptr<std::atomic<std::uint32_t>> read_counter_;
  oriel_core::sync::mpsc::Sender<SendJob> jobs_;
  oriel_core::runtime::AbortHandle sender_task_;
};

}  // namespace oriel::socket
