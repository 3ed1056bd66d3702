#include "oriel/socket/handshake.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_noise/edge_routing.hpp"

namespace oriel::handshake {

namespace asio = boost::asio;
using oriel_core::SharedBytes;
using oriel_core::net::TransportEvent;
using oriel_noise::Bytes;
using oriel_noise::ByteView;
using oriel_noise::framing::Frame;
using oriel_noise::framing::FrameDecoder;
using NoiseKind = oriel_noise::NoiseError::Kind;
using CoreKind = oriel_noise::HandshakeError::Kind;

namespace {

constexpr const char* kLogTarget = "oriel::handshake";

std::shared_ptr<spdlog::logger> log() { return oriel_core::log::logger(kLogTarget); }

ByteView prologue() { return ByteView(oriel_noise::edge_routing::kPrologue, sizeof oriel_noise::edge_routing::kPrologue); }

HandshakeError core_error(oriel_noise::HandshakeError e) { return HandshakeError::core(std::move(e)); }

// Frames `message` behind `header` (if any) and sends both as one transport write.
asio::awaitable<HandshakeResult<void>> send_frame(std::shared_ptr<oriel_core::net::Transport> transport, Bytes message,
                                                  std::optional<Bytes> header) {
  std::optional<ByteView> header_view;
  if (header) header_view = ByteView(*header);
  auto framed = oriel_noise::framing::encode_frame(message, header_view);
  std::optional<HandshakeResult<void>> out;
  if (!framed) {
    out.emplace(std::unexpected(HandshakeError::transport_error(std::move(framed.error()))));
  } else {
    auto sent = co_await transport->send(SharedBytes::from_vector(std::move(*framed)));
    if (sent) {
      out.emplace();
    } else {
      out.emplace(std::unexpected(HandshakeError::transport_error(std::move(sent.error()))));
    }
  }
  co_return std::move(*out);
}

// How an attempt went: its result, and whether it was IK and fell back to XX fallback.
struct Attempt {
  std::optional<HandshakeResult<HandshakeSuccess>> result;
  bool ik = false;
  bool fell_back = false;
};

// The connection header and the hello out, the server's answer back, read with a decoder of
// its own that ends with the handshake.
asio::awaitable<HandshakeResult<Frame>> exchange_hello(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                       std::shared_ptr<oriel_core::net::Transport> transport,
                                                       oriel_core::net::TransportEventReceiver& events, Bytes hello,
                                                       std::optional<Bytes> edge_routing_info) {
  auto sent = co_await send_first_handshake_message(transport, std::move(hello), std::move(edge_routing_info));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  FrameDecoder decoder;
  co_return co_await recv_frame(runtime, events, decoder);
}

// The end of XX and XX fallback: the client finish as its own frame, then the split.
// `pattern` names the handshake in the completion line (a literal).
template <class State>
asio::awaitable<HandshakeResult<HandshakeSuccess>> send_finish_and_split(
    std::shared_ptr<oriel_core::net::Transport> transport, Bytes finish, State state, const char* pattern) {
  auto finished = co_await send_frame(transport, std::move(finish), std::nullopt);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  auto outcome = std::move(state).finish();
  if (!outcome) co_return std::unexpected(core_error(std::move(outcome.error())));
  log()->info("Handshake complete ({}), switching to encrypted communication", pattern);
  co_return HandshakeSuccess{std::move(outcome->write), std::move(outcome->read), outcome->verified_chain};
}

asio::awaitable<HandshakeResult<HandshakeSuccess>> run_xx_handshake(
    std::shared_ptr<oriel_core::runtime::Runtime> runtime, std::shared_ptr<oriel_core::net::Transport> transport,
    oriel_core::net::TransportEventReceiver& events, std::shared_ptr<const socket::HandshakeDevice> device) {
  log()->debug("[socket] doFullHandshake: openChatSocket send hello");
  auto state = oriel_noise::XxHandshakeState::create(device->noise_key, device->login_payload, prologue());
  if (!state) co_return std::unexpected(core_error(std::move(state.error())));
  auto hello = state->build_client_hello();
  if (!hello) co_return std::unexpected(core_error(std::move(hello.error())));
  auto frame = co_await exchange_hello(runtime, transport, events, std::move(*hello), device->edge_routing_info);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  log()->debug("[socket] openChatSocket rcv hello");
  auto finish = state->read_server_hello_and_build_client_finish(frame->bytes());
  if (!finish) co_return std::unexpected(core_error(std::move(finish.error())));
  log()->debug("[socket] continueFullHandshakeCore client finish and deriving secrets");
  co_return co_await send_finish_and_split(transport, std::move(*finish), std::move(*state), "XX");
}

asio::awaitable<HandshakeResult<HandshakeSuccess>> run_ik_handshake(
    std::shared_ptr<oriel_core::runtime::Runtime> runtime, std::shared_ptr<oriel_core::net::Transport> transport,
    oriel_core::net::TransportEventReceiver& events, std::shared_ptr<const socket::HandshakeDevice> device,
    bool* fell_back) {
  log()->debug("[socket] resumeNoiseHandshake started");
  auto state = oriel_noise::IkHandshakeState::create(device->noise_key, device->server_cert_chain->leaf_key,
                                                     device->login_payload, prologue());
  if (!state) co_return std::unexpected(core_error(std::move(state.error())));
  log()->debug("[socket] resumeNoiseHandshake send hello");
  auto hello = state->build_client_hello();
  if (!hello) co_return std::unexpected(core_error(std::move(hello.error())));
  auto frame = co_await exchange_hello(runtime, transport, events, std::move(*hello), device->edge_routing_info);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  log()->debug("[socket] resumeNoiseHandshake rcv hello");
  auto answer = std::move(*state).read_server_hello(frame->bytes());
  if (!answer) co_return std::unexpected(core_error(std::move(answer.error())));

  if (auto* complete = std::get_if<oriel_noise::TransportCiphers>(&*answer)) {
    log()->debug("[socket] resumeNoiseHandshake deriving secrets");
    log()->info("Handshake complete (IK), switching to encrypted communication");
    co_return HandshakeSuccess{std::move(complete->write), std::move(complete->read), std::nullopt};
  }

  *fell_back = true;
  log()->warn(
      "[socket] resumeNoiseHandshake failed: serverStaticCiphertext not null \u2014 doFallbackHandshake continuing "
      "handshake with given server hello");
  auto inputs = std::move(std::get<std::unique_ptr<oriel_noise::IkFallbackInputs>>(*answer));
  auto fallback = oriel_noise::XxFallbackHandshakeState::from_ik_failure(std::move(*inputs), prologue());
  if (!fallback) co_return std::unexpected(core_error(std::move(fallback.error())));
  auto finish = fallback->build_client_finish();
  if (!finish) co_return std::unexpected(core_error(std::move(finish.error())));
  log()->debug("[socket] continueFullHandshakeCore client finish and deriving secrets (XXfallback)");
  co_return co_await send_finish_and_split(transport, std::move(*finish), std::move(*fallback), "XXfallback");
}

}  // namespace

HandshakeError HandshakeError::transport_error(oriel_core::Error source) {
  std::string text = fmt::format("Transport error: {}", source.message());
  return HandshakeError(Kind::TransportError, std::move(text),
                        std::make_shared<const oriel_core::Error>(std::move(source)));
}

HandshakeError HandshakeError::core(oriel_noise::HandshakeError source) {
  std::string text = fmt::format("Core handshake error: {}", source.message());
  auto inner = std::make_shared<const oriel_noise::HandshakeError>(std::move(source));
  HandshakeError e(Kind::Core, std::move(text), inner);
  e.core_ = std::move(inner);
  return e;
}

HandshakeError HandshakeError::timeout() {
  return HandshakeError(Kind::Timeout, "Timed out waiting for handshake response", nullptr);
}

HandshakeError HandshakeError::event_stream_closed() {
  return HandshakeError(Kind::EventStreamClosed, "Transport event stream closed before handshake completed", nullptr);
}

HandshakeError HandshakeError::transport_disconnected() {
  return HandshakeError(Kind::TransportDisconnected, "Disconnected during handshake", nullptr);
}

HandshakeError HandshakeError::unexpected_event(std::string text) {
  return HandshakeError(Kind::UnexpectedEvent, fmt::format("Unexpected event during handshake: {}", text), nullptr);
}

bool HandshakeError::is_crypto_fatal() const {
  if (kind_ != Kind::Core || !core_) return false;
  switch (core_->kind()) {
    case CoreKind::ProtobufDecode:
    case CoreKind::IncompleteResponse:
    case CoreKind::CertVerification:
    case CoreKind::UnexpectedLength:
    case CoreKind::InvalidKeyLength:
      return true;
    case CoreKind::Crypto:
      return false;
    case CoreKind::Noise: {
      const auto* noise = oriel_core::find_cause<oriel_noise::NoiseError>(*core_);
      if (!noise) return false;
      const NoiseKind k = noise->kind();
      return k == NoiseKind::Decrypt || k == NoiseKind::CiphertextTooShort || k == NoiseKind::InvalidKeyLength;
    }
  }
  return false;
}

bool chain_allows_ik(const oriel_noise::VerifiedCertChain& chain, std::int64_t now) {
  auto s = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  return now >= s(chain.leaf_not_before) && now >= s(chain.intermediate_not_before) &&
         now < s(chain.leaf_not_after) && now < s(chain.intermediate_not_after);
}

asio::awaitable<HandshakeResult<void>> send_first_handshake_message(std::shared_ptr<oriel_core::net::Transport> transport,
                                                                    Bytes hello,
                                                                    std::optional<Bytes> edge_routing_info) {
  std::optional<ByteView> routing;
  if (edge_routing_info) routing = ByteView(*edge_routing_info);
  auto header = oriel_noise::edge_routing::build_handshake_header(routing);
  if (header.routing_used) {
    log()->debug("Sending edge routing pre-intro for optimized reconnection");
  } else if (edge_routing_info) {
    log()->warn("Edge routing info provided but not used (possibly too large)");
  }
  co_return co_await send_frame(std::move(transport), std::move(hello), std::move(header.header));
}

asio::awaitable<HandshakeResult<Frame>> recv_frame(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                   oriel_core::net::TransportEventReceiver& events,
                                                   FrameDecoder& decoder) {
  std::optional<HandshakeResult<Frame>> out;
  while (!out) {
    auto next = events.recv();
    auto event = co_await oriel_core::runtime::timeout(*runtime, kFrameWaitLimit, std::move(next));
    if (!event) {
      out.emplace(std::unexpected(HandshakeError::timeout()));
    } else if (!*event) {
      out.emplace(std::unexpected(HandshakeError::event_stream_closed()));
    } else if (auto* data = std::get_if<TransportEvent::DataReceived>(&(*event)->value)) {
      decoder.feed(data->bytes.span());
      auto frame = decoder.decode_frame();
      if (frame) out.emplace(std::move(*frame));
    } else if (auto* gone = std::get_if<TransportEvent::Disconnected>(&(*event)->value)) {
      log()->debug("Transport disconnected during handshake: {}", gone->reason.to_string());
      out.emplace(std::unexpected(HandshakeError::transport_disconnected()));
    }
    // Connected: nothing to do; wait again.
  }
  co_return std::move(*out);
}

asio::awaitable<HandshakeResult<std::shared_ptr<socket::NoiseSocket>>> do_handshake(
    std::shared_ptr<oriel_core::runtime::Runtime> runtime, std::shared_ptr<socket::ClientFields> client,
    std::shared_ptr<oriel_core::net::Transport> transport, oriel_core::net::TransportEventReceiver& events) {
  socket::HandshakeDevice snapshot = co_await client->handshake_device();
  auto device = std::make_shared<const socket::HandshakeDevice>(std::move(snapshot));
  std::atomic<std::uint32_t>& force_xx = client->force_xx_count();

  Attempt attempt;
  attempt.ik = device->has_phone_number_jid && force_xx.load(std::memory_order_acquire) == 0 &&
               device->server_cert_chain && chain_allows_ik(*device->server_cert_chain, oriel_core::time::now_secs());
  if (attempt.ik) {
    attempt.result.emplace(co_await run_ik_handshake(runtime, transport, events, device, &attempt.fell_back));
  } else {
    attempt.result.emplace(co_await run_xx_handshake(runtime, transport, events, device));
  }

  std::optional<HandshakeResult<std::shared_ptr<socket::NoiseSocket>>> out;
  if (*attempt.result) {
    HandshakeSuccess& success = **attempt.result;
    if (success.verified_chain && device->has_phone_number_jid) {
      co_await client->set_server_cert_chain(*success.verified_chain);
    }
    force_xx.store(0, std::memory_order_release);
    out.emplace(socket::NoiseSocket::with_stats(runtime, transport, std::move(success.write), std::move(success.read),
                                                client->session_stats()));
  } else {
    HandshakeError& error = attempt.result->error();
    if (attempt.ik && !attempt.fell_back && error.is_crypto_fatal()) {
      log()->warn(
          "[socket] resumeNoiseHandshake failed crypto-fatally; clearing cached server cert chain and forcing XX next "
          "connect: {}",
          error.message());
      force_xx.fetch_add(1, std::memory_order_acq_rel);
      co_await client->clear_server_cert_chain();
    }
    co_await transport->disconnect();
    out.emplace(std::unexpected(std::move(error)));
  }
  co_return std::move(*out);
}

}  // namespace oriel::handshake
