#include "oriel/socket/frame_io.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_core/log.hpp"

namespace oriel::socket {

namespace asio = boost::asio;
namespace crypto = oriel_signal::crypto;
using oriel_core::SharedBytes;

oriel_binary::BinaryResult<std::vector<std::uint8_t>> ClientFields::marshal_node_for_send(
    const oriel_binary::Node& node) {
  return oriel_binary::marshal::marshal(node);
}

FrameSendError FrameSendError::not_connected() {
  return FrameSendError(Kind::NotConnected, "client is not connected", nullptr);
}

FrameSendError FrameSendError::socket(SocketError e) {
  std::string text = fmt::format("socket error: {}", e.message());
  return FrameSendError(Kind::Socket, std::move(text), std::make_shared<const SocketError>(std::move(e)));
}

FrameSendError FrameSendError::encrypt_send(EncryptSendError e) {
  std::string text = fmt::format("encrypt/send error: {}", e.message());
  return FrameSendError(Kind::EncryptSend, std::move(text), std::make_shared<const EncryptSendError>(std::move(e)));
}

asio::awaitable<FrameSendResult> send_node(std::shared_ptr<ClientFields> client, oriel_binary::Node node) {
  auto encoded = client->marshal_node_for_send(node);
  std::optional<FrameSendResult> out;
  if (!encoded) {
    out.emplace(std::unexpected(FrameSendError::socket(SocketError::marshal(encoded.error()))));
  } else {
    out.emplace(co_await send_raw_bytes(client, std::move(*encoded)));
  }
  co_return std::move(*out);
}

asio::awaitable<FrameSendResult> send_raw_bytes(std::shared_ptr<ClientFields> client,
                                                std::vector<std::uint8_t> payload) {
  std::shared_ptr<NoiseSocket> socket = co_await client->noise_socket();
  std::optional<FrameSendResult> out;
  if (!socket) {
    payload = {};
    out.emplace(std::unexpected(FrameSendError::not_connected()));
  } else {
    SendResult sent = co_await socket->encrypt_and_send(SharedBytes::from_vector(std::move(payload)));
    if (sent) {
      out.emplace();
    } else {
      out.emplace(std::unexpected(FrameSendError::encrypt_send(std::move(sent.error()))));
    }
  }
  co_return std::move(*out);
}

asio::awaitable<FrameSendResult> send_raw_bytes_burst(std::shared_ptr<ClientFields> client,
                                                      std::vector<std::vector<std::uint8_t>>& payloads,
                                                      std::vector<SendResult>& results) {
  results.clear();
  std::shared_ptr<NoiseSocket> socket = co_await client->noise_socket();
  std::optional<FrameSendResult> out;
  if (!socket) {
    payloads.clear();
    out.emplace(std::unexpected(FrameSendError::not_connected()));
  } else if (payloads.size() == 1) {
    SharedBytes frame = SharedBytes::from_vector(std::move(payloads.front()));
    payloads.clear();
    results.push_back(co_await socket->encrypt_and_send(std::move(frame)));
    out.emplace();
  } else {
    // Take the entries out first: the caller's list is empty from here on.
    std::vector<std::vector<std::uint8_t>> entries;
    entries.reserve(payloads.size());
    for (auto& p : payloads) entries.push_back(std::move(p));
    payloads.clear();
    std::vector<ReplyReceiver> replies;
    replies.reserve(4);
    std::size_t skipped = 0;
    for (auto& entry : entries) {
      SharedBytes frame = SharedBytes::from_vector(std::move(entry));
      if (skipped != 0) {
        ++skipped;  // the queue closed: released without queueing
        continue;
      }
      auto queued = co_await socket->enqueue_send(std::move(frame));
      if (queued) {
        replies.push_back(std::move(*queued));
      } else {
        ++skipped;
      }
    }
    entries.clear();
    for (auto& reply : replies) results.push_back(co_await NoiseSocket::await_send(std::move(reply)));
    for (std::size_t i = 0; i < skipped; ++i) results.push_back(std::unexpected(EncryptSendError::channel_closed()));
    out.emplace();
  }
  co_return std::move(*out);
}

namespace {

// The received frame body as the AES-GCM buffer: decryption only ever shortens it.
class FrameBuffer final : public crypto::GcmInPlaceBuffer {
 public:
  explicit FrameBuffer(oriel_noise::framing::Frame& frame) : frame_(frame) {}
  crypto::MutableByteView as_mut_slice() override { return frame_.bytes(); }
  crypto::ByteView as_slice() const override { return std::as_const(frame_).bytes(); }
  std::size_t len() const override { return frame_.size(); }
  void resize(std::size_t n, std::uint8_t) override {
    if (n > frame_.size()) std::abort();  // a frame body cannot grow; decryption never asks it to
    frame_.truncate(n);
  }
  void truncate(std::size_t n) override { frame_.truncate(n); }

 private:
  oriel_noise::framing::Frame& frame_;
};

}  // namespace

std::optional<oriel_binary::OwnedNodeRef> decrypt_frame(const NoiseSocket& socket, oriel_noise::framing::Frame frame) {
  std::atomic<std::uint32_t>& counter = socket.read_counter();
  std::uint32_t n = counter.load(std::memory_order_relaxed);
  bool exhausted = false;
  for (;;) {
    if (n == NoiseSocket::kCounterLimit) {
      exhausted = true;
      break;
    }
    if (counter.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) break;
  }
  std::optional<SocketError> failure;
  if (exhausted) {
    failure = SocketError::cipher(oriel_noise::NoiseError::counter_exhausted());
  } else {
    FrameBuffer buffer(frame);
    auto opened = socket.read_cipher().decrypt_in_place(n, buffer);
    if (!opened) failure = SocketError::cipher(std::move(opened.error()));
  }
  if (failure) {
    frame = {};
    oriel_core::log::logger("oriel::client::node_io")->error("Failed to decrypt frame: {}", failure->message());
    return std::nullopt;
  }

  auto payload = oriel_binary::util::unpack_bytes(frame.to_vec());
  frame = {};
  if (!payload) {
    oriel_core::log::logger("Client/Recv")->warn("Failed to decompress frame: {}", payload.error().message());
    return std::nullopt;
  }
  auto node = oriel_binary::OwnedNodeRef::decode(std::move(*payload));
  if (!node) {
    oriel_core::log::logger("Client/Recv")->warn("Failed to unmarshal node: {}", node.error().message());
    return std::nullopt;
  }
  return std::move(*node);
}

}  // namespace oriel::socket
