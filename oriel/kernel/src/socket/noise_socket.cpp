#include "oriel/socket/noise_socket.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "oriel_core/log.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel::socket {

namespace asio = boost::asio;
namespace crypto = oriel_signal::crypto;
using oriel_core::SharedBytes;
using oriel_core::runtime::BlockingTaskFailed;
using oriel_noise::Bytes;
using oriel_noise::ByteView;
using oriel_noise::NoiseCipher;
using oriel_noise::NoiseError;

namespace {

constexpr const char* kLogTarget = "oriel::socket::noise_socket";
// 3 bytes of frame header and 16 of tag around every plaintext.
constexpr std::size_t kFrameOverhead = 19;

using WireResult = std::expected<std::size_t, EncryptSendError>;

// The AES-GCM buffer of one outgoing frame: the output buffer from the frame's first
// plaintext byte to its end, so the tag is appended in place.
class FrameBody final : public crypto::GcmInPlaceBuffer {
 public:
  FrameBody(Bytes& out, std::size_t start) : out_(out), start_(start) {}
  crypto::MutableByteView as_mut_slice() override { return {out_.data() + start_, out_.size() - start_}; }
  ByteView as_slice() const override { return {out_.data() + start_, out_.size() - start_}; }
  std::size_t len() const override { return out_.size() - start_; }
  void resize(std::size_t n, std::uint8_t fill) override { out_.resize(start_ + n, fill); }
  void truncate(std::size_t n) override {
    if (start_ + n <= out_.size()) out_.resize(start_ + n);
  }

 private:
  Bytes& out_;
  std::size_t start_;
};

struct PendingReply {
  oriel_core::sync::oneshot::Sender<SendResult> reply;
  std::size_t wire_size = 0;
};

struct FailedJob {
  oriel_core::sync::oneshot::Sender<SendResult> reply;
  EncryptSendError error;
};

// Everything the sender task owns; nothing here is shared with the socket.
struct SenderState {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<oriel_core::net::Transport> transport;
  oriel_core::sync::mpsc::Receiver<SendJob> jobs;
  std::shared_ptr<oriel_core::stats::SessionStats> stats;
  std::shared_ptr<const NoiseCipher> cipher;
  std::uint32_t counter = 0;
  Bytes out;
  std::vector<PendingReply> batch;
  std::optional<SendJob> deferred;
  bool poisoned = false;
};

EncryptSendError crypto_error(NoiseError e) { return EncryptSendError(EncryptSendErrorKind::Crypto, std::move(e)); }

EncryptSendError poisoned_error() {
  return EncryptSendError(EncryptSendErrorKind::Poisoned,
                          oriel_core::Error("noise sender disabled after a transport failure; reconnect to rekey"));
}

// Header, plaintext and tag of one frame appended to the output buffer on this thread.
WireResult encrypt_inline(SenderState& st, ByteView plaintext) {
  const std::size_t start = st.out.size();
  if (auto h = oriel_noise::framing::append_frame_header_into(plaintext.size() + 16, st.out); !h) {
    return std::unexpected(EncryptSendError(EncryptSendErrorKind::Framing, std::move(h.error())));
  }
  const std::size_t body = st.out.size();
  st.out.insert(st.out.end(), plaintext.begin(), plaintext.end());
  FrameBody buffer(st.out, body);
  auto sealed = st.cipher->encrypt_in_place(st.counter, buffer);
  if (!sealed) {
    st.out.resize(start);
    return std::unexpected(crypto_error(std::move(sealed.error())));
  }
  if (st.out.size() - body != plaintext.size() + 16) {
    st.out.resize(start);
    return std::unexpected(crypto_error(NoiseError::encrypt(crypto::CryptoProviderError::BackendFailed)));
  }
  ++st.counter;
  return st.out.size() - start;
}

// The same for a large frame, encrypted on the blocking pool. Throws BlockingTaskFailed when
// the pool delivers no result.
asio::awaitable<WireResult> encrypt_on_pool(std::shared_ptr<SenderState> st, SharedBytes plaintext) {
  auto cipher = st->cipher;
  const std::uint32_t counter = st->counter;
  auto job = [cipher, plaintext, counter]() { return cipher->encrypt_with_counter(counter, plaintext.span()); };
  oriel_noise::NoiseResult<Bytes> sealed = co_await oriel_core::runtime::blocking(*st->runtime, std::move(job));
  std::optional<WireResult> out;
  if (!sealed) {
    out.emplace(std::unexpected(crypto_error(std::move(sealed.error()))));
  } else {
    const std::size_t start = st->out.size();
    auto h = oriel_noise::framing::append_frame_header_into(sealed->size(), st->out);
    if (!h) {
      out.emplace(std::unexpected(EncryptSendError(EncryptSendErrorKind::Framing, std::move(h.error()))));
    } else {
      st->out.insert(st->out.end(), sealed->begin(), sealed->end());
      ++st->counter;
      out.emplace(st->out.size() - start);
    }
  }
  co_return std::move(*out);
}

// Writes the output buffer as one transport write and completes the batch's replies.
asio::awaitable<void> flush(std::shared_ptr<SenderState> st) {
  if (!st->out.empty()) {
    // The written bytes move into the shared buffer; the next batch starts a fresh one.
    SharedBytes bytes = SharedBytes::from_vector(std::move(st->out));
    st->out = Bytes();
    st->out.reserve(NoiseSocket::kInitialOutputCapacity);
    if (st->batch.size() >= 2) {
      oriel_core::log::logger(kLogTarget)->debug("noise: coalesced {} frames into one {}-byte write", st->batch.size(),
                                                 bytes.size());
    }
    std::expected<void, oriel_core::Error> written = co_await st->transport->send(std::move(bytes));
    if (!written) {
      st->poisoned = true;
      co_await st->transport->disconnect();
      if (st->batch.size() == 1) {
        (void)st->batch.front().reply.send(
            std::unexpected(EncryptSendError(EncryptSendErrorKind::Transport, std::move(written.error()))));
      } else {
        auto shared = std::make_shared<const EncryptSendError>(EncryptSendErrorKind::Transport, written.error());
        for (auto& entry : st->batch) {
          (void)entry.reply.send(
              std::unexpected(EncryptSendError(EncryptSendErrorKind::Transport, SharedSendFailure(shared))));
        }
      }
      st->batch.clear();
      co_return;
    }
  }
  if (st->stats) {
    for (std::size_t i = 0; i < st->batch.size(); ++i) st->stats->record_send();
  }
  for (auto& entry : st->batch) (void)entry.reply.send(SendResult());
  st->batch.clear();
}

// The main loop: one batch per turn, in queue order, until the queue is closed and empty.
asio::awaitable<void> serve(std::shared_ptr<SenderState> st) {
  for (;;) {
    std::optional<SendJob> job;
    if (st->deferred) {
      job = std::move(st->deferred);
      st->deferred.reset();
    } else {
      job = co_await st->jobs.recv();
    }
    if (!job) break;
    if (st->poisoned) {
      (void)job->reply.send(std::unexpected(poisoned_error()));
      continue;
    }
    st->batch.clear();
    std::optional<FailedJob> failed;
    for (;;) {
      std::optional<WireResult> wire;
      if (job->frame.size() > NoiseSocket::kInlineEncryptLimit) {
        if (st->counter == NoiseSocket::kCounterLimit) {
          wire.emplace(std::unexpected(crypto_error(NoiseError::counter_exhausted())));
        } else {
          wire.emplace(co_await encrypt_on_pool(st, job->frame));
        }
      } else if (st->counter == NoiseSocket::kCounterLimit) {
        wire.emplace(std::unexpected(crypto_error(NoiseError::counter_exhausted())));
      } else {
        wire.emplace(encrypt_inline(*st, job->frame.span()));
      }
      job->frame = SharedBytes();
      if (!*wire) {
        failed.emplace(FailedJob{std::move(job->reply), std::move(wire->error())});
        break;
      }
      st->batch.push_back(PendingReply{std::move(job->reply), **wire});
      if (st->out.size() >= NoiseSocket::kMaxBatchBytes || st->batch.size() >= NoiseSocket::kMaxBatchFrames) break;
      auto next = st->jobs.try_recv();
      if (!next) break;
      if (st->out.size() + next->frame.size() + kFrameOverhead > NoiseSocket::kMaxBatchBytes) {
        st->deferred.emplace(std::move(*next));
        break;
      }
      job.emplace(std::move(*next));
    }
    co_await flush(st);
    if (failed) (void)failed->reply.send(std::unexpected(std::move(failed->error)));
  }
}

asio::awaitable<void> run_sender(std::shared_ptr<SenderState> st) {
  bool pool_failed = false;
  try {
    co_await serve(st);
  } catch (const BlockingTaskFailed&) {
    pool_failed = true;
  }
  if (pool_failed) {
    // The socket cannot send any more: refuse new frames, release every waiter and end the
    // connection so the client reconnects instead of keeping a socket that cannot send.
    oriel_core::log::logger(kLogTarget)
        ->error("noise sender stopped: {}; disconnecting the transport", BlockingTaskFailed().what());
    st->jobs.close();
    st->batch.clear();
    st->deferred.reset();
    co_await st->transport->disconnect();
  }
}

}  // namespace

std::shared_ptr<NoiseSocket> NoiseSocket::start(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                std::shared_ptr<oriel_core::net::Transport> transport,
                                                NoiseCipher write_cipher, NoiseCipher read_cipher,
                                                std::shared_ptr<oriel_core::stats::SessionStats> stats,
                                                std::uint32_t write_counter) {
  auto queue = oriel_core::sync::mpsc::channel<SendJob>(kQueueCapacity);
  auto st = std::make_shared<SenderState>();
  st->runtime = runtime;
  st->transport = std::move(transport);
  st->jobs = std::move(queue.second);
  st->stats = std::move(stats);
  st->cipher = std::make_shared<const NoiseCipher>(std::move(write_cipher));
  st->counter = write_counter;
  st->out.reserve(kInitialOutputCapacity);

  std::shared_ptr<NoiseSocket> socket(new NoiseSocket());
  socket->read_cipher_ = std::make_shared<const NoiseCipher>(std::move(read_cipher));
  socket->read_counter_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  socket->jobs_ = std::move(queue.first);
  socket->sender_task_ = runtime->spawn(run_sender(std::move(st)));
  return socket;
}

std::shared_ptr<NoiseSocket> NoiseSocket::with_stats(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                     std::shared_ptr<oriel_core::net::Transport> transport,
                                                     NoiseCipher write_cipher, NoiseCipher read_cipher,
                                                     std::shared_ptr<oriel_core::stats::SessionStats> stats) {
  return start(std::move(runtime), std::move(transport), std::move(write_cipher), std::move(read_cipher),
               std::move(stats), 0);
}

NoiseSocket::~NoiseSocket() = default;

asio::awaitable<std::expected<ReplyReceiver, EncryptSendError>> NoiseSocket::enqueue_send(SharedBytes frame) {
  auto self = shared_from_this();
  auto reply = oriel_core::sync::oneshot::channel<SendResult>();
  SendJob job{std::move(frame), std::move(reply.first)};
  auto queued = co_await self->jobs_.send(std::move(job));
  std::optional<std::expected<ReplyReceiver, EncryptSendError>> out;
  if (queued) {
    out.emplace(std::move(reply.second));
  } else {
    out.emplace(std::unexpected(EncryptSendError::channel_closed()));
  }
  co_return std::move(*out);
}

asio::awaitable<SendResult> NoiseSocket::await_send(ReplyReceiver reply) {
  auto got = co_await reply.recv();
  std::optional<SendResult> out;
  if (got) {
    out.emplace(std::move(*got));
  } else {
    out.emplace(std::unexpected(EncryptSendError::channel_closed()));
  }
  co_return std::move(*out);
}

asio::awaitable<SendResult> NoiseSocket::encrypt_and_send(SharedBytes frame) {
  auto self = shared_from_this();
  auto queued = co_await self->enqueue_send(std::move(frame));
  std::optional<SendResult> out;
  if (!queued) {
    out.emplace(std::unexpected(std::move(queued.error())));
  } else {
    out.emplace(co_await await_send(std::move(*queued)));
  }
  co_return std::move(*out);
}

}  // namespace oriel::socket
