/*
 * Runs the client side of the XX, IK and XX fallback handshakes, turning a server hello into
 * transport ciphers and, for the two XX kinds, a verified certificate chain. Each handshake state
 * owns a NoiseState whose hash, keys and counter move with the messages, so calls must follow
 * message order: create, send the hello, read the answer, finish. An IK answer that carries a
 * static key hands its inputs to the fallback state, which processes the same bytes again as XX.
 * Failures travel as HandshakeError values, and the trusted root is process-wide state behind a
 * mutex.
 */
#include "oriel_noise/handshake.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "oriel_core/time.hpp"
#include "oriel_noise/test_seams.hpp"
#include "oriel_proto/codec/handshake.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "root_key.hpp"

namespace oriel_noise {

namespace crypto = oriel_signal::crypto;
using oriel_proto::HandshakeMessage;

namespace {

// Test seams: a per-thread queue of ephemeral key pairs and a process-wide root override.
thread_local std::deque<KeyPair> t_ephemerals;
// Guards g_root_override, which is shared by all threads, unlike the ephemeral queue.
std::mutex g_root_mutex;
std::optional<Key32> g_root_override;

// Queued pairs are used up in push order, one per handshake state created. The queue belongs to
// the thread, so a pair must be pushed on the thread that later calls create. With an empty queue
// the pair comes from the system's random source.
KeyPair next_ephemeral() {
  if (!t_ephemerals.empty()) {
    KeyPair pair = std::move(t_ephemerals.front());
    t_ephemerals.pop_front();
    return pair;
  }
  crypto::OsRandom random;
  return KeyPair::generate(random);
}

// The view borrows the text's storage, so the text must outlive it.
ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes to_bytes(const Key32& key) { return Bytes(key.begin(), key.end()); }

// Reads a full key without looking at the length of `bytes`. Each caller checks for exactly 32
// bytes first; a new caller must do the same or the copy runs past the end.
Key32 to_key(ByteView bytes) {
  Key32 key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

// Keeps an absent serial apart from a zero one in error text: "None" against "Some(0)".
std::string debug_optional(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

HandshakeResult<NoiseState> new_state(std::string_view name, ByteView prologue) {
  auto state = NoiseState::create(as_bytes(name), prologue);
  if (!state) return std::unexpected(HandshakeError::noise(state.error()));
  return std::move(*state);
}

// Translates the error type only. On success the state has also used a counter value and mixed the
// ciphertext into its hash, so the order of calls is part of the protocol.
HandshakeResult<Bytes> encrypt(NoiseState& state, ByteView plaintext) {
  auto out = state.encrypt(plaintext);
  if (!out) return std::unexpected(HandshakeError::noise(out.error()));
  return std::move(*out);
}

HandshakeResult<Bytes> decrypt(NoiseState& state, ByteView ciphertext) {
  auto out = state.decrypt(ciphertext);
  if (!out) return std::unexpected(HandshakeError::noise(out.error()));
  return std::move(*out);
}

// Mixes the agreement of our private key and their public key into the state. This replaces the
// encryption key and restarts the counter, so the next encrypt or decrypt runs with nonce 0 under
// the new key.
HandshakeResult<void> dh(NoiseState& state, const KeyPair& ours, ByteView theirs) {
  return NoiseHandshake::mix_shared_secret(state, ours.private_key.serialize(), theirs);
}

// A chain from a full handshake is held to its validity period like a cached one.
HandshakeResult<void> check_validity(const VerifiedCertChain& chain) {
  if (chain.valid_at(oriel_core::time::now_secs())) return {};
  return std::unexpected(HandshakeError::cert_verification(
      "Error verifying server cert: certificate chain is outside its validity period"));
}

// The server hello processing XX and XX fallback share: tokens e, ee, s, es of the
// server's message, then s, se of the client finish. Stores the verified chain.
HandshakeResult<Bytes> process_xx_server_hello_into(NoiseState& state, const KeyPair& e, const KeyPair& s,
                                                    ByteView payload, const ServerHelloParts& hello,
                                                    std::optional<VerifiedCertChain>& verified_chain) {
  // The hash is the associated data of the decryption below, so the server's ephemeral key must be
  // mixed in first, as the server did before encrypting.
  state.mix_hash(hello.ephemeral);
  // Token ee: the key derived here opens the server's encrypted static key.
  if (auto r = dh(state, e, hello.ephemeral); !r) return std::unexpected(r.error());
  auto rs = state.decrypt(hello.static_key);
  if (!rs) return std::unexpected(HandshakeError::noise(rs.error()));
  // Needed before to_key below, which does not check the length itself.
  if (rs->size() != 32) return std::unexpected(HandshakeError::invalid_key_length());
  // Token es: the payload key now also depends on the server's static key, so the payload opens
  // only if the sender could compute that agreement too.
  if (auto r = dh(state, e, *rs); !r) return std::unexpected(r.error());
  auto chain_bytes = decrypt(state, hello.payload);
  if (!chain_bytes) return std::unexpected(chain_bytes.error());
  // The handshake so far shows only that the peer holds some static key. The chain ties that key
  // to the trusted root.
  auto chain = HandshakeUtils::verify_server_cert(*chain_bytes, to_key(*rs));
  if (!chain) {
    return std::unexpected(
        HandshakeError::cert_verification(fmt::format("Error verifying server cert: {}", chain.error().message())));
  }
  if (auto r = check_validity(*chain); !r) return std::unexpected(r.error());
  // Our static key and payload are encrypted only after the chain and its validity period have
  // passed, so a server that fails either check gets no client finish.
  auto static_ciphertext = encrypt(state, s.public_key.public_key_bytes());
  if (!static_ciphertext) return std::unexpected(static_ciphertext.error());
  // Token se: changes the key between the two ciphertexts, so the payload is sealed under a key
  // that also depends on our static key.
  if (auto r = dh(state, s, hello.ephemeral); !r) return std::unexpected(r.error());
  auto payload_ciphertext = encrypt(state, payload);
  if (!payload_ciphertext) return std::unexpected(payload_ciphertext.error());
  // Set only once the cryptographic steps have succeeded. finish_xx takes a missing chain as a
  // sign that the server hello was not processed.
  verified_chain = *chain;
  return oriel_proto::codec::handshake_message_to_vec(
      HandshakeUtils::build_client_finish(std::move(*static_ciphertext), std::move(*payload_ciphertext)));
}

// A parse failure, even plain bad protobuf, leaves here with the kind CertVerification; the
// original reason survives only in the text.
HandshakeResult<ServerHelloParts> parse_for_xx(ByteView bytes) {
  auto parts = HandshakeUtils::parse_server_hello(bytes);
  if (!parts) {
    return std::unexpected(
        HandshakeError::cert_verification(fmt::format("Error parsing server hello: {}", parts.error().message())));
  }
  return parts;
}

// Without a verified chain no ciphers are given out, so calling finish before the server hello has
// been read yields IncompleteResponse.
HandshakeResult<XxHandshakeOutcome> finish_xx(const NoiseState& state,
                                              const std::optional<VerifiedCertChain>& verified_chain) {
  if (!verified_chain) return std::unexpected(HandshakeError::incomplete_response());
  auto ciphers = NoiseHandshake::finish(state);
  if (!ciphers) return std::unexpected(ciphers.error());
  return XxHandshakeOutcome{std::move(ciphers->write), std::move(ciphers->read), *verified_chain};
}

}  // namespace

// An installed override wins over the built-in root. Chain verification asks for the key each
// time, so a changed override applies from the next verification on.
const Key32& server_root_public_key() {
  std::lock_guard lock(g_root_mutex);
  if (g_root_override) return *g_root_override;
  return detail::kServerRootPublicKey;
}

namespace test_seams {
void push_ephemeral_for_testing(KeyPair pair) { t_ephemerals.push_back(std::move(pair)); }
void clear_ephemerals_for_testing() { t_ephemerals.clear(); }
void set_root_key_for_testing(std::optional<Key32> key) {
  std::lock_guard lock(g_root_mutex);
  // An empty optional removes the override and brings back the built-in root.
  g_root_override = key;
}
}  // namespace test_seams

HandshakeError HandshakeError::protobuf_decode(const oriel_proto::wire::DecodeError& e) {
  return HandshakeError(Kind::ProtobufDecode, fmt::format("Protobuf decoding error: {}", e.message()));
}
HandshakeError HandshakeError::incomplete_response() {
  return HandshakeError(Kind::IncompleteResponse, "Handshake response is missing required parts");
}
HandshakeError HandshakeError::crypto(std::string text) {
  return HandshakeError(Kind::Crypto, fmt::format("Crypto operation failed: {}", text));
}
HandshakeError HandshakeError::cert_verification(std::string text) {
  return HandshakeError(Kind::CertVerification, fmt::format("Server certificate verification failed: {}", text));
}
HandshakeError HandshakeError::unexpected_length(std::size_t expected, std::size_t got, std::string what) {
  return HandshakeError(Kind::UnexpectedLength,
                        fmt::format("Unexpected data length: expected {}, got {} for {}", expected, got, what));
}
HandshakeError HandshakeError::invalid_key_length() { return HandshakeError(Kind::InvalidKeyLength, "Invalid key length"); }
HandshakeError HandshakeError::noise(const NoiseError& e) {
  HandshakeError out(Kind::Noise, fmt::format("Noise protocol error: {}", e.message()));
  // Besides the flattened text, the original error is kept as the cause, so a caller can still
  // reach its kind and any provider error beneath it.
  out.set_cause(std::make_shared<const NoiseError>(e));
  return out;
}

// Both certificates must be inside their window. The start is inclusive and the end exclusive:
// with bounds 100 and 200, times 100 and 199 pass while 99 and 200 fail. A bound of 0 means no
// limit on that side.
bool VerifiedCertChain::valid_at(std::int64_t now_secs) const {
  // A clock before the epoch is clamped to 0. Cast directly, -5 would become a huge unsigned
  // number and look like a time far in the future.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_secs, 0));
  for (auto [not_before, not_after] : {std::pair{intermediate_not_before, intermediate_not_after},
                                       std::pair{leaf_not_before, leaf_not_after}}) {
    if (not_before != 0 && now < not_before) return false;
    if (not_after != 0 && now >= not_after) return false;
  }
  return true;
}

namespace HandshakeUtils {

// Sets the ephemeral key alone. The unset static key and payload are what make this an XX hello
// rather than an IK one.
HandshakeMessage build_client_hello(const Key32& ephemeral_public) {
  HandshakeMessage m;
  m.client_hello.emplace().ephemeral = to_bytes(ephemeral_public);
  return m;
}

HandshakeMessage build_ik_client_hello(const Key32& ephemeral_public, Bytes static_ciphertext,
                                       Bytes payload_ciphertext) {
  HandshakeMessage m;
  auto& hello = m.client_hello.emplace();
  hello.ephemeral = to_bytes(ephemeral_public);
  hello.static_key = std::move(static_ciphertext);
  hello.payload = std::move(payload_ciphertext);
  return m;
}

HandshakeMessage build_client_finish(Bytes static_ciphertext, Bytes payload_ciphertext) {
  HandshakeMessage m;
  auto& finish = m.client_finish.emplace();
  finish.static_key = std::move(static_ciphertext);
  finish.payload = std::move(payload_ciphertext);
  return m;
}

// Looser than parse_server_hello: missing fields pass, because the IK reader decides by their
// presence whether the server accepted. Only an ephemeral key that is present with a length other
// than 32 is refused.
HandshakeResult<HandshakeMessage::ServerHello> parse_server_hello_body(ByteView bytes) {
  auto message = oriel_proto::codec::handshake_message_decode(bytes);
  if (!message) return std::unexpected(HandshakeError::protobuf_decode(message.error()));
  if (!message->server_hello) return std::unexpected(HandshakeError::incomplete_response());
  auto& hello = *message->server_hello;
  if (hello.ephemeral && hello.ephemeral->size() != 32) {
    return std::unexpected(HandshakeError::unexpected_length(32, hello.ephemeral->size(), "server ephemeral key"));
  }
  return std::move(hello);
}

HandshakeResult<ServerHelloParts> parse_server_hello(ByteView bytes) {
  auto hello = parse_server_hello_body(bytes);
  if (!hello) return std::unexpected(hello.error());
  // XX needs all three parts, so one missing field fails the whole hello.
  if (!hello->ephemeral || !hello->static_key || !hello->payload) {
    return std::unexpected(HandshakeError::incomplete_response());
  }
  return ServerHelloParts{std::move(*hello->ephemeral), std::move(*hello->static_key), std::move(*hello->payload)};
}

// Walks down from the root: the root key must have signed the intermediate's details, the
// intermediate key the leaf's details, and the leaf must name the static key decrypted in this
// handshake. Validity times are only copied into the result; the caller has to test them with
// valid_at.
HandshakeResult<VerifiedCertChain> verify_server_cert(ByteView chain_bytes, const Key32& server_static) {
  using oriel_proto::codec::noise_certificate_details_decode;
  auto fail = [](std::string text) { return std::unexpected(HandshakeError::cert_verification(std::move(text))); };

  auto chain = oriel_proto::codec::cert_chain_decode(chain_bytes);
  if (!chain) return std::unexpected(HandshakeError::protobuf_decode(chain.error()));
  if (!chain->intermediate) return fail("Missing intermediate cert");
  if (!chain->leaf) return fail("Missing leaf cert");
  const auto& intermediate = *chain->intermediate;
  const auto& leaf = *chain->leaf;

  if (!intermediate.details) return fail("Missing intermediate details");
  auto inter = noise_certificate_details_decode(*intermediate.details);
  if (!inter) return std::unexpected(HandshakeError::protobuf_decode(inter.error()));
  // An absent issuer serial counts as 0, the value required here. An intermediate with issuer
  // serial 7 is refused with "got 7, expected 0".
  if (const std::uint32_t issuer = inter->issuer_serial.value_or(0); issuer != 0) {
    return fail(fmt::format("Unexpected intermediate issuer serial: got {}, expected {}", issuer, 0));
  }
  if (!inter->key || inter->key->empty()) return fail("Intermediate details missing key");
  if (inter->key->size() != 32) return fail("Intermediate details key is not 32 bytes");
  // The signature is checked over the details bytes as received, not over a new encoding, which
  // might differ from what was signed.
  if (auto r = verify_cert_step(server_root_public_key(), *intermediate.details, intermediate.signature,
                                "intermediate");
      !r) {
    return std::unexpected(r.error());
  }

  if (!leaf.details) return fail("Missing leaf details");
  auto leaf_details = noise_certificate_details_decode(*leaf.details);
  if (!leaf_details) return std::unexpected(HandshakeError::protobuf_decode(leaf_details.error()));
  // Compares the optionals themselves: two absent serials match, but an absent one does not match
  // a present 0.
  if (leaf_details->issuer_serial != inter->serial) {
    return fail(fmt::format("Leaf issuer serial mismatch: got {}, expected {}",
                            debug_optional(leaf_details->issuer_serial), debug_optional(inter->serial)));
  }
  // Ties the chain to this handshake: a correctly signed chain for another server's key stops
  // here. The length test comes first, so the comparison sees 32 bytes on both sides.
  if (!leaf_details->key || leaf_details->key->size() != 32 ||
      !crypto::constant_time_eq(*leaf_details->key, server_static)) {
    return fail("Cert key does not match decrypted static key");
  }
  // The length was checked above, and the key is used as a signer only now that the root's
  // signature over it has been verified.
  const Key32 intermediate_key = to_key(*inter->key);
  if (auto r = verify_cert_step(intermediate_key, *leaf.details, leaf.signature, "leaf"); !r) {
    return std::unexpected(r.error());
  }
  // Absent time bounds become 0, which valid_at reads as unlimited.
  return VerifiedCertChain{intermediate_key,
                           inter->not_before.value_or(0),
                           inter->not_after.value_or(0),
                           server_static,
                           leaf_details->not_before.value_or(0),
                           leaf_details->not_after.value_or(0)};
}

}  // namespace HandshakeUtils

// Checks one link of the chain; `signer_key` belongs to the level above, and `name` serves only
// the error text. A missing signature gets its own message, apart from one that does not verify.
HandshakeResult<void> verify_cert_step(const Key32& signer_key, ByteView signed_bytes,
                                       const std::optional<Bytes>& signature, std::string_view name) {
  if (!signature) return std::unexpected(HandshakeError::cert_verification(fmt::format("Missing {} signature", name)));
  if (!oriel_signal::PublicKey(signer_key).verify_signature(signed_bytes, *signature)) {
    return std::unexpected(
        HandshakeError::cert_verification(fmt::format("{} signature failed XEdDSA verify", name)));
  }
  return {};
}

namespace NoiseHandshake {

HandshakeResult<void> mix_shared_secret(NoiseState& state, ByteView private_key, ByteView public_key) {
  auto priv = oriel_signal::PrivateKey::deserialize(private_key);
  if (!priv) return std::unexpected(HandshakeError::crypto(priv.error().message()));
  // Guards to_key below, and reports a wrong length in the same words as the curve library.
  if (public_key.size() != 32) {
    return std::unexpected(HandshakeError::crypto(
        oriel_signal::CurveError::bad_key_length(oriel_signal::KeyType::Djb, public_key.size()).message()));
  }
  auto shared = priv->calculate_agreement(to_key(public_key));
  if (!shared) return std::unexpected(HandshakeError::crypto(shared.error().message()));
  auto mixed = state.mix_key(*shared);
  // Wiped before the result of mix_key is examined, so the failure path does not leave the secret
  // behind either.
  crypto::secure_zero(*shared);
  if (!mixed) return std::unexpected(HandshakeError::noise(mixed.error()));
  return {};
}

// The order of the pair matters: in Noise the first cipher carries initiator-to-responder traffic,
// and the client is the initiator here. Swapped, neither side could open the other's frames.
HandshakeResult<TransportCiphers> finish(const NoiseState& state) {
  auto ciphers = state.split();
  if (!ciphers) return std::unexpected(HandshakeError::noise(ciphers.error()));
  return TransportCiphers{std::move(ciphers->first), std::move(ciphers->second)};
}

}  // namespace NoiseHandshake

// XX: token e of the first message is mixed at creation; its empty payload is not hashed.
HandshakeResult<XxHandshakeState> XxHandshakeState::create(const KeyPair& static_keys, ByteView payload,
                                                           ByteView prologue) {
  // A queued test pair is consumed here, even if creating the state then fails.
  KeyPair e = next_ephemeral();
  auto state = new_state(kXxProtocolName, prologue);
  if (!state) return std::unexpected(state.error());
  state->mix_hash(e.public_key.public_key_bytes());
  return XxHandshakeState(std::move(*state), std::move(e), static_keys, Bytes(payload.begin(), payload.end()));
}

// Only serializes the public key that create already mixed in. The state does not change, so
// repeated calls describe the same hello.
HandshakeResult<Bytes> XxHandshakeState::build_client_hello() const {
  return oriel_proto::codec::handshake_message_to_vec(
      HandshakeUtils::build_client_hello(ephemeral_.public_key.public_key_bytes()));
}

// Advances the state through both remaining messages, so it belongs to one server hello per
// handshake. The returned bytes must reach the server before transport frames do, since it needs
// them to derive the same keys.
HandshakeResult<Bytes> XxHandshakeState::read_server_hello_and_build_client_finish(ByteView server_hello) {
  auto hello = parse_for_xx(server_hello);
  if (!hello) return std::unexpected(hello.error());
  return process_xx_server_hello_into(state_, ephemeral_, static_keys_, payload_, *hello, verified_chain_);
}

// Needs a successful read_server_hello_and_build_client_finish first; otherwise it returns
// IncompleteResponse.
HandshakeResult<XxHandshakeOutcome> XxHandshakeState::finish() && { return finish_xx(state_, verified_chain_); }

// Unlike XX, the ephemeral key is not mixed in yet, because the server's static key has to enter
// the hash before it. build_client_hello does both.
HandshakeResult<IkHandshakeState> IkHandshakeState::create(const KeyPair& static_keys, const Key32& remote_static,
                                                           ByteView payload, ByteView prologue) {
  KeyPair e = next_ephemeral();
  auto state = new_state(kIkProtocolName, prologue);
  if (!state) return std::unexpected(state.error());
  return IkHandshakeState(std::move(*state), std::move(e), static_keys, remote_static,
                          Bytes(payload.begin(), payload.end()));
}

// Pre-message s of the responder, then tokens e, es, s, ss.
HandshakeResult<Bytes> IkHandshakeState::build_client_hello() {
  // Changes the state, unlike its XX counterpart, so it must run exactly once, before
  // read_server_hello.
  state_.mix_hash(remote_static_);
  state_.mix_hash(ephemeral_.public_key.public_key_bytes());
  // Token es: gives the key that hides our static key, derived from the cached server key before
  // the server has said anything.
  if (auto r = dh(state_, ephemeral_, remote_static_); !r) return std::unexpected(r.error());
  auto static_ciphertext = encrypt(state_, static_keys_.public_key.public_key_bytes());
  if (!static_ciphertext) return std::unexpected(static_ciphertext.error());
  // Token ss: the payload key now depends on both static keys, which lets the server tell who sent
  // the payload.
  if (auto r = dh(state_, static_keys_, remote_static_); !r) return std::unexpected(r.error());
  auto payload_ciphertext = encrypt(state_, payload_);
  if (!payload_ciphertext) return std::unexpected(payload_ciphertext.error());
  return oriel_proto::codec::handshake_message_to_vec(HandshakeUtils::build_ik_client_hello(
      ephemeral_.public_key.public_key_bytes(), std::move(*static_ciphertext), std::move(*payload_ciphertext)));
}

// Tokens e, ee, se of the responder. No certificate here: completing the handshake against
// the cached static key is what authenticates the server.
HandshakeResult<IkHandshakeOutcome> IkHandshakeState::read_server_hello(ByteView server_hello) && {
  auto hello = HandshakeUtils::parse_server_hello_body(server_hello);
  if (!hello) return std::unexpected(hello.error());
  // A static key in the answer means the server sent a full hello instead of accepting IK. The
  // ephemeral pair must be carried over, because that hello was computed against its public half.
  // The raw bytes are copied so that the fallback can parse them against a fresh state.
  if (hello->static_key) {
    return IkHandshakeOutcome(std::make_unique<IkFallbackInputs>(IkFallbackInputs{
        std::move(payload_), std::move(ephemeral_), std::move(static_keys_),
        Bytes(server_hello.begin(), server_hello.end())}));
  }
  if (!hello->ephemeral || !hello->payload) return std::unexpected(HandshakeError::incomplete_response());
  state_.mix_hash(*hello->ephemeral);
  if (auto r = dh(state_, ephemeral_, *hello->ephemeral); !r) return std::unexpected(r.error());
  // For the client, token se pairs its own static key with the server's ephemeral one.
  if (auto r = dh(state_, static_keys_, *hello->ephemeral); !r) return std::unexpected(r.error());
  // The plaintext is dropped, as only the tag check matters. The ciphers derive from the chaining
  // key, which this call does not touch, so without it a server lacking the right key would go
  // unnoticed until the first transport frame.
  if (auto r = decrypt(state_, *hello->payload); !r) return std::unexpected(r.error());
  auto ciphers = NoiseHandshake::finish(state_);
  if (!ciphers) return std::unexpected(ciphers.error());
  return IkHandshakeOutcome(std::move(*ciphers));
}

// Starts over under the fallback protocol name; nothing from the IK hash or keys is kept. The
// client's ephemeral key, already sent in the IK hello, is mixed in before the server hello is
// processed.
HandshakeResult<XxFallbackHandshakeState> XxFallbackHandshakeState::from_ik_failure(IkFallbackInputs inputs,
                                                                                    ByteView prologue) {
  auto state = new_state(kXxFallbackProtocolName, prologue);
  if (!state) return std::unexpected(state.error());
  state->mix_hash(inputs.ephemeral.public_key.public_key_bytes());
  return XxFallbackHandshakeState(std::move(*state), std::move(inputs));
}

// No second client hello is sent: the stored server hello is parsed again, now with all three
// fields required, and answered with a client finish.
HandshakeResult<Bytes> XxFallbackHandshakeState::build_client_finish() {
  auto hello = parse_for_xx(inputs_.server_hello);
  if (!hello) return std::unexpected(hello.error());
  return process_xx_server_hello_into(state_, inputs_.ephemeral, inputs_.static_keys, inputs_.payload, *hello,
                                      verified_chain_);
}

HandshakeResult<XxHandshakeOutcome> XxFallbackHandshakeState::finish() && {
  return finish_xx(state_, verified_chain_);
}

}  // namespace oriel_noise
