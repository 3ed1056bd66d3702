#include "oriel_noise/testing/responder.hpp"

#include <algorithm>

#include "oriel_proto/codec/handshake.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_noise::testing {
namespace {

using Unexpected = std::unexpected<std::string>;

ByteView name_bytes(std::string_view name) { return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}; }

Key32 to_key(ByteView bytes) {
  Key32 key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

std::expected<void, std::string> dh(NoiseState& state, const oriel_signal::KeyPair& ours, const Key32& theirs) {
  auto r = NoiseHandshake::mix_shared_secret(state, ours.private_key.serialize(), theirs);
  if (!r) return Unexpected(r.error().message());
  return {};
}

}  // namespace

NoiseResponder::NoiseResponder(oriel_signal::KeyPair static_keys, Bytes cert_chain, Bytes prologue,
                               std::optional<oriel_signal::KeyPair> ephemeral)
    : static_keys_(std::move(static_keys)),
      ephemeral_(ephemeral ? std::move(*ephemeral) : [] {
        oriel_signal::crypto::OsRandom random;
        return oriel_signal::KeyPair::generate(random);
      }()),
      cert_chain_(std::move(cert_chain)),
      prologue_(std::move(prologue)) {}

// Tokens e, ee, s, es of a full server hello (XX or XX fallback: the state is set up).
std::expected<Bytes, std::string> NoiseResponder::full_hello(const Key32& client_ephemeral) {
  NoiseState& s = *state_;
  const Key32& e_pub = ephemeral_.public_key.public_key_bytes();
  s.mix_hash(e_pub);
  if (auto r = dh(s, ephemeral_, client_ephemeral); !r) return Unexpected(r.error());
  auto static_ct = s.encrypt(static_keys_.public_key.public_key_bytes());
  if (!static_ct) return Unexpected(static_ct.error().message());
  if (auto r = dh(s, static_keys_, client_ephemeral); !r) return Unexpected(r.error());
  auto payload_ct = s.encrypt(cert_chain_);
  if (!payload_ct) return Unexpected(payload_ct.error().message());
  oriel_proto::HandshakeMessage m;
  auto& hello = m.server_hello.emplace();
  hello.ephemeral = Bytes(e_pub.begin(), e_pub.end());
  hello.static_key = std::move(*static_ct);
  hello.payload = std::move(*payload_ct);
  return oriel_proto::codec::handshake_message_to_vec(m);
}

std::expected<Bytes, std::string> NoiseResponder::respond(ByteView client_hello) {
  auto message = oriel_proto::codec::handshake_message_decode(client_hello);
  if (!message) return Unexpected(message.error().message());
  if (!message->client_hello || !message->client_hello->ephemeral ||
      message->client_hello->ephemeral->size() != 32) {
    return Unexpected("client hello without a 32-byte ephemeral key");
  }
  const auto& hello = *message->client_hello;
  const Key32 client_e = to_key(*hello.ephemeral);
  client_ephemeral_ = client_e;

  if (!hello.static_key) {
    mode_ = Mode::Xx;
    state_ = *NoiseState::create(name_bytes(kXxProtocolName), prologue_);
    state_->mix_hash(client_e);
    return full_hello(client_e);
  }

  // IK: pre-message s, then e, es, s, ss.
  NoiseState ik = *NoiseState::create(name_bytes(kIkProtocolName), prologue_);
  ik.mix_hash(static_keys_.public_key.public_key_bytes());
  ik.mix_hash(client_e);
  bool accepted = dh(ik, static_keys_, client_e).has_value();
  std::optional<Bytes> client_s;
  if (accepted) {
    auto decrypted = ik.decrypt(*hello.static_key);
    accepted = decrypted.has_value() && decrypted->size() == 32;
    if (accepted) client_s = std::move(*decrypted);
  }
  std::optional<Bytes> payload;
  if (accepted && dh(ik, static_keys_, to_key(*client_s)) && hello.payload) {
    auto decrypted = ik.decrypt(*hello.payload);
    if (decrypted) payload = std::move(*decrypted);
  }
  if (!payload) {
    // The client trusted another static key: answer with a full hello under XX fallback.
    mode_ = Mode::XxFallback;
    state_ = *NoiseState::create(name_bytes(kXxFallbackProtocolName), prologue_);
    state_->mix_hash(client_e);
    return full_hello(client_e);
  }
  mode_ = Mode::Ik;
  client_static_ = to_key(*client_s);
  client_payload_ = std::move(payload);
  state_ = std::move(ik);
  // e, ee, se.
  const Key32& e_pub = ephemeral_.public_key.public_key_bytes();
  state_->mix_hash(e_pub);
  if (auto r = dh(*state_, ephemeral_, client_e); !r) return Unexpected(r.error());
  if (auto r = dh(*state_, ephemeral_, *client_static_); !r) return Unexpected(r.error());
  auto payload_ct = state_->encrypt({});
  if (!payload_ct) return Unexpected(payload_ct.error().message());
  oriel_proto::HandshakeMessage m;
  auto& server_hello = m.server_hello.emplace();
  server_hello.ephemeral = Bytes(e_pub.begin(), e_pub.end());
  server_hello.payload = std::move(*payload_ct);
  complete_ = true;
  return oriel_proto::codec::handshake_message_to_vec(m);
}

// Tokens s, se of the client finish, then its payload.
std::expected<void, std::string> NoiseResponder::read_client_finish(ByteView client_finish) {
  if (mode_ != Mode::Xx && mode_ != Mode::XxFallback) return Unexpected("no full handshake in progress");
  auto message = oriel_proto::codec::handshake_message_decode(client_finish);
  if (!message) return Unexpected(message.error().message());
  if (!message->client_finish || !message->client_finish->static_key || !message->client_finish->payload) {
    return Unexpected("client finish is missing parts");
  }
  auto client_s = state_->decrypt(*message->client_finish->static_key);
  if (!client_s) return Unexpected(client_s.error().message());
  if (client_s->size() != 32) return Unexpected("client static key is not 32 bytes");
  client_static_ = to_key(*client_s);
  if (auto r = dh(*state_, ephemeral_, *client_static_); !r) return Unexpected(r.error());
  auto payload = state_->decrypt(*message->client_finish->payload);
  if (!payload) return Unexpected(payload.error().message());
  client_payload_ = std::move(*payload);
  complete_ = true;
  return {};
}

std::expected<TransportCiphers, std::string> NoiseResponder::split() const {
  if (!complete_) return Unexpected("handshake not complete");
  auto ciphers = state_->split();
  if (!ciphers) return Unexpected(ciphers.error().message());
  return TransportCiphers{std::move(ciphers->second), std::move(ciphers->first)};
}

}  // namespace oriel_noise::testing
