/*
 * Handles the server side of one client connection, from raw websocket messages to decoded nodes
 * and back. Incoming bytes pass through the connection header, the frame decoder, the Noise
 * handshake and then decryption, with phase_ saying which step is next. Nodes decoded on the way
 * are handed to the handler once the lock is released, and its answers go out encrypted. A failure
 * ends the processing for good and is kept as text. Waiting threads are woken when the phase or
 * the node count changes.
 */
#include "oriel_standin/standin_connection.hpp"

#include <algorithm>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_standin {
namespace {

constexpr std::uint8_t kPreIntro[4] = {'E', 'D', 0x00, 0x01};

}  // namespace

StandInConnection::StandInConnection(std::shared_ptr<WsServerConnection> ws,
                                     oriel_noise::testing::NoiseResponder responder, NodeHandler handler,
                                     bool keep_nodes)
    : ws_(std::move(ws)), handler_(std::move(handler)), responder_(std::move(responder)), keep_nodes_(keep_nodes) {}

// Runs with the lock held. The drop is merely queued on the websocket, so it does not wait here.
void StandInConnection::fail(std::string why) {
  phase_ = Phase::Failed;
  failure_ = std::move(why);
  cv_.notify_all();
  ws_->drop_tcp();
}

void StandInConnection::on_message(const std::vector<std::uint8_t>& bytes) {
  std::vector<oriel_binary::Node> received;
  {
    std::lock_guard lk(m_);
    if (phase_ == Phase::Failed) return;
    std::span<const std::uint8_t> rest(bytes);
    if (phase_ == Phase::AwaitingHeader) {
      // The connection header: an optional pre-intro with routing info, then the prologue.
      header_bytes_.insert(header_bytes_.end(), bytes.begin(), bytes.end());
      // Where the prologue starts: 0 without a pre-intro, otherwise just behind the routing info.
      std::size_t prologue_at = 0;
      if (header_bytes_.size() >= 4 && std::equal(kPreIntro, kPreIntro + 4, header_bytes_.begin())) {
        // Seven bytes are the 4-byte pre-intro and a 3-byte length. Returning early keeps what was
        // collected, and the next message is parsed from the start again.
        if (header_bytes_.size() < 7) return;
        // The length is big-endian: 00 01 02 gives 258, so the routing info fills bytes 7 to 264,
        // the prologue starts at 265 and 269 bytes are needed in total.
        std::size_t n = (std::size_t{header_bytes_[4]} << 16) | (std::size_t{header_bytes_[5]} << 8) | header_bytes_[6];
        if (header_bytes_.size() < 7 + n + 4) return;
        routing_info_.emplace(header_bytes_.begin() + 7, header_bytes_.begin() + 7 + static_cast<std::ptrdiff_t>(n));
        prologue_at = 7 + n;
      }
      if (header_bytes_.size() < prologue_at + 4) return;
      const auto& prologue = oriel_noise::edge_routing::kPrologue;
      if (!std::equal(prologue, prologue + 4, header_bytes_.begin() + static_cast<std::ptrdiff_t>(prologue_at))) {
        fail("bad connection header");
        return;
      }
      phase_ = Phase::AwaitingHello;
      // The client may send its hello together with the header, so what follows the prologue is
      // copied out before the buffer is cleared and goes to the decoder.
      std::vector<std::uint8_t> after(header_bytes_.begin() + static_cast<std::ptrdiff_t>(prologue_at + 4),
                                      header_bytes_.end());
      header_bytes_.clear();
      decoder_.feed(after);
    } else {
      decoder_.feed(rest);
    }
    // Messages and frames need not line up: one message can complete several frames, and a partial
    // frame waits in the decoder. The phase is tested again because a frame may have failed the
    // connection.
    while (phase_ != Phase::Failed) {
      auto frame = decoder_.decode_frame();
      if (!frame) break;
      on_frame(*frame, received);
    }
  }
  // The handler runs outside the lock, so it may push nodes itself.
  for (const auto& node : received) {
    // Nodes decoded before a failure in the same message still reach the handler; its answers are
    // then refused by push_node().
    if (!handler_) break;
    auto answers = handler_(*this, node);
    for (const auto& answer : answers) push_node(answer);
  }
}

// Runs with the lock held. In the switch, break means that the handshake has just completed and
// leads to the key split below; the other outcomes return.
void StandInConnection::on_frame(oriel_noise::framing::Frame& frame, std::vector<oriel_binary::Node>& received) {
  switch (phase_) {
    case Phase::AwaitingHello: {
      if (hello_answer_) {
        auto scripted = oriel_noise::framing::encode_frame(*hello_answer_, std::nullopt);
        if (scripted) ws_->send_binary(std::move(*scripted));
        // Failed without dropping the connection: the client ends it once it read the answer.
        phase_ = Phase::Failed;
        failure_ = "hello answered with a scripted message";
        cv_.notify_all();
        return;
      }
      auto hello = responder_.respond(frame.bytes());
      if (!hello) return fail("client hello refused: " + hello.error());
      auto framed = oriel_noise::framing::encode_frame(*hello, std::nullopt);
      if (!framed) return fail(framed.error().message());
      ws_->send_binary(std::move(*framed));
      // Some handshakes are done after the server's hello, and these go straight to the split.
      // Otherwise the next frame must be the client's finish.
      if (!responder_.complete()) {
        phase_ = Phase::AwaitingFinish;
        return;
      }
      break;
    }
    case Phase::AwaitingFinish: {
      auto finished = responder_.read_client_finish(frame.bytes());
      if (!finished) return fail("client finish refused: " + finished.error());
      break;
    }
    case Phase::Established: {
      std::vector<std::uint8_t> plaintext = frame.to_vec();
      oriel_signal::crypto::VectorGcmBuffer buffer(plaintext);
      // The counter must not be used past its limit, so this is tested before it is taken and
      // advanced.
      if (read_counter_ == oriel_noise::NoiseState::kCounterLimit) return fail("read counter exhausted");
      // Decryption works in place: plaintext holds the ciphertext until this call and the packed
      // node bytes after it.
      auto decrypted = ciphers_->read.decrypt_in_place(read_counter_++, buffer);
      if (!decrypted) return fail("frame failed to decrypt: " + decrypted.error().message());
      auto payload = oriel_binary::util::unpack_bytes(std::move(plaintext));
      if (!payload) return fail("frame failed to unpack");
      auto node = oriel_binary::marshal::unmarshal_ref(payload->span());
      if (!node) return fail("frame failed to decode");
      // An owned copy is made only if the handler or the record needs it; otherwise the node is
      // decoded and counted.
      if (keep_nodes_ || handler_) {
        oriel_binary::Node owned = node->to_owned();
        if (handler_) received.push_back(owned);
        if (keep_nodes_) nodes_.push_back(std::move(owned));
      }
      // Counted even when nodes are not kept, so wait_for_nodes() works without recording.
      ++node_count_;
      cv_.notify_all();
      return;
    }
    case Phase::AwaitingHeader:
    case Phase::Failed:
      return;
  }
  // The handshake just completed.
  auto ciphers = responder_.split();
  if (!ciphers) return fail(ciphers.error());
  ciphers_.emplace(std::move(*ciphers));
  phase_ = Phase::Established;
  // The phase is set before this, since send_encrypted_locked() refuses to send in any other. The
  // lock is still held, so this node takes the first write counter, ahead of nodes pushed by other
  // threads.
  if (after_handshake_) {
    auto encoded = oriel_binary::marshal::marshal_exact(*after_handshake_);
    if (encoded) send_encrypted_locked(*encoded);
  }
  cv_.notify_all();
}

// Has to be called before the handshake completes; a node set later is stored but not sent.
void StandInConnection::send_after_handshake(oriel_binary::Node node) {
  std::lock_guard lk(m_);
  after_handshake_ = std::move(node);
}

// The caller must hold the lock, which keeps taking the counter and queueing the frame together.
// Returns false before the handshake is done, after a failure and when the counter has run out.
bool StandInConnection::send_encrypted_locked(const std::vector<std::uint8_t>& plaintext) {
  if (phase_ != Phase::Established || write_counter_ == oriel_noise::NoiseState::kCounterLimit) return false;
  auto sealed = ciphers_->write.encrypt_with_counter(write_counter_++, plaintext);
  if (!sealed) return false;
  auto framed = oriel_noise::framing::encode_frame(*sealed, std::nullopt);
  if (!framed) return false;
  // Queued under the lock, so frames leave in counter order.
  ws_->send_binary(std::move(*framed));
  return true;
}

void StandInConnection::answer_hello_with(std::vector<std::uint8_t> message) {
  std::lock_guard lk(m_);
  hello_answer_ = std::move(message);
}

bool StandInConnection::push_plaintext(const std::vector<std::uint8_t>& plaintext) {
  std::lock_guard lk(m_);
  return send_encrypted_locked(plaintext);
}

// Encoding needs no shared state, so it happens before the lock is taken. True means queued, not
// received by the client.
bool StandInConnection::push_node(const oriel_binary::Node& node) {
  auto encoded = oriel_binary::marshal::marshal_exact(node);
  if (!encoded) return false;
  return push_plaintext(*encoded);
}

StandInConnection::Phase StandInConnection::phase() const {
  std::lock_guard lk(m_);
  return phase_;
}

oriel_noise::testing::NoiseResponder::Mode StandInConnection::handshake_mode() const {
  std::lock_guard lk(m_);
  return responder_.mode();
}

std::optional<std::vector<std::uint8_t>> StandInConnection::routing_info() const {
  std::lock_guard lk(m_);
  return routing_info_;
}

std::optional<oriel_noise::Key32> StandInConnection::client_static() const {
  std::lock_guard lk(m_);
  return responder_.client_static();
}

std::optional<std::vector<std::uint8_t>> StandInConnection::client_payload() const {
  std::lock_guard lk(m_);
  return responder_.client_payload();
}

std::string StandInConnection::failure() const {
  std::lock_guard lk(m_);
  return failure_;
}

std::vector<oriel_binary::Node> StandInConnection::nodes() const {
  std::lock_guard lk(m_);
  return nodes_;
}

std::size_t StandInConnection::node_count() const {
  std::lock_guard lk(m_);
  return node_count_;
}

bool StandInConnection::wait_for_handshake() const {
  std::unique_lock lk(m_);
  // Waiting for failure as well lets a refused handshake return at once instead of using up the
  // time limit.
  cv_.wait_for(lk, kWaitLimit, [&] { return phase_ == Phase::Established || phase_ == Phase::Failed; });
  return phase_ == Phase::Established;
}

bool StandInConnection::wait_for_nodes(std::size_t n) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return node_count_ >= n; });
}

std::optional<oriel_binary::Jid> StandInConnection::client_device() const {
  const auto payload = client_payload();
  if (!payload) return std::nullopt;
  // A walk over the payload's top-level fields: 1 is the user number, 18 the device number.
  const std::vector<std::uint8_t>& b = *payload;
  std::size_t i = 0;
  // Reads seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. It returns false
  // if the data ends inside a number or if ten bytes pass without a last one.
  auto varint = [&](std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && i < b.size(); shift += 7) {
      const std::uint8_t byte = b[i++];
      out |= std::uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  std::optional<std::uint64_t> user;
  std::uint64_t device = 0;
  while (i < b.size()) {
    std::uint64_t tag = 0, v = 0;
    if (!varint(tag)) return std::nullopt;
    // The low three bits are the protobuf wire type and the rest is the field number. Tag 0x08 is
    // field 1 as a varint, and field 18 as a varint is 144, sent as 90 01.
    switch (tag & 7) {
      case 0:
        if (!varint(v)) return std::nullopt;
        if ((tag >> 3) == 1) user = v;
        if ((tag >> 3) == 18) device = v;
        break;
      case 1:
        // A fixed-size field may step past the end here; the loop then stops and the check after
        // it rejects the payload.
        i += 8;
        break;
      case 2:
        // Compared with the bytes left rather than by adding to i, because a huge v could overflow
        // the sum.
        if (!varint(v) || v > b.size() - i) return std::nullopt;
        i += v;
        break;
      case 5:
        i += 4;
        break;
      default:
        return std::nullopt;
    }
  }
  // The user number is required, while a missing device field means device 0.
  if (!user || i > b.size()) return std::nullopt;
  return oriel_binary::Jid::pn(std::to_string(*user)).with_device(static_cast<std::uint16_t>(device));
}

}  // namespace oriel_standin
