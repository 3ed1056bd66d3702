#include "oriel/testing/noise_server_peer.hpp"

#include <algorithm>

#include "oriel_noise/edge_routing.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel::testing {

namespace asio = boost::asio;
using oriel_noise::Bytes;
using oriel_noise::ByteView;
using Unexpected = std::unexpected<std::string>;

namespace {

std::size_t read_u24(const std::uint8_t* p) { return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2]; }

}  // namespace

asio::awaitable<std::expected<Bytes, std::string>> NoiseServerPeer::read_frame() {
  std::optional<std::expected<Bytes, std::string>> out;
  while (!out) {
    if (auto frame = decoder_.decode_frame()) {
      out.emplace(frame->to_vec());
      break;
    }
    auto chunk = co_await end_->recv();
    if (!chunk) {
      out.emplace(Unexpected("client went away"));
    } else {
      decoder_.feed(*chunk);
    }
  }
  co_return std::move(*out);
}

asio::awaitable<std::expected<Bytes, std::string>> NoiseServerPeer::read_hello() {
  auto first = co_await end_->recv();
  if (!first) co_return Unexpected("client went away before its hello");
  ByteView rest(*first);
  if (rest.size() >= 7 && rest[0] == 'E' && rest[1] == 'D' && rest[2] == 0 && rest[3] == 1) {
    const std::size_t n = read_u24(rest.data() + 4);
    if (rest.size() < 7 + n) co_return Unexpected("truncated routing info");
    routing_info_ = Bytes(rest.begin() + 7, rest.begin() + 7 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(7 + n);
  }
  if (rest.size() < 4 || !std::equal(rest.begin(), rest.begin() + 4, oriel_noise::edge_routing::kPrologue)) {
    co_return Unexpected("missing prologue");
  }
  decoder_.feed(rest.subspan(4));
  co_return co_await read_frame();
}

asio::awaitable<std::expected<void, std::string>> NoiseServerPeer::accept() {
  auto hello = co_await read_hello();
  if (!hello) co_return Unexpected(hello.error());
  auto answer = responder_.respond(*hello);
  if (!answer) co_return Unexpected(answer.error());
  auto framed = oriel_noise::framing::encode_frame(*answer, std::nullopt);
  const bool delivered = co_await end_->send(std::move(*framed));
  if (!delivered) co_return Unexpected("client went away");
  if (!responder_.complete()) {
    auto finish = co_await read_frame();
    if (!finish) co_return Unexpected(finish.error());
    if (auto r = responder_.read_client_finish(*finish); !r) co_return Unexpected(r.error());
  }
  auto ciphers = responder_.split();
  if (!ciphers) co_return Unexpected(ciphers.error());
  ciphers_.emplace(std::move(*ciphers));
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<Bytes, std::string>> NoiseServerPeer::recv_plaintext() {
  auto frame = co_await read_frame();
  if (!frame) co_return Unexpected(frame.error());
  if (!ciphers_) co_return Unexpected("no transport ciphers");
  oriel_signal::crypto::VectorGcmBuffer buffer(*frame);
  auto opened = ciphers_->read.decrypt_in_place(read_counter_++, buffer);
  if (!opened) co_return Unexpected(opened.error().message());
  co_return std::move(*frame);
}

Bytes NoiseServerPeer::seal(ByteView plaintext) {
  auto sealed = ciphers_->write.encrypt_with_counter(write_counter_++, plaintext);
  return *oriel_noise::framing::encode_frame(*sealed, std::nullopt);
}

asio::awaitable<bool> NoiseServerPeer::send_plaintext(Bytes plaintext) {
  Bytes framed = seal(plaintext);
  co_return co_await end_->send(std::move(framed));
}

}  // namespace oriel::testing
