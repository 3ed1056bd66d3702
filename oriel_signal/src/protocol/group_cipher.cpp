/*
 * Encrypts, signs, verifies and decrypts group messages on per-sender chains, and creates or
 * absorbs the distribution messages that hand a chain to other members. The coroutines load a
 * record from the store, work on one state in it, and write a changed record back before they
 * return a result, so a message or plaintext is released only after its chain step is stored.
 * Receiving goes through get_sender_key, which copes with gaps and late arrivals; sending steps
 * the chain directly. AES output lands in per-thread buffers that the helpers here fill and empty
 * without a co_await in between.
 */
#include "oriel_signal/protocol/group_cipher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"

namespace oriel_signal::protocol {
namespace {

// Largest gap get_sender_key crosses in one call. With the chain at 5, iteration 2005 is accepted
// and 2006 is refused, which bounds both the derivation work and the skipped keys a single message
// can cause.
constexpr std::uint32_t kMaxForwardJumps = 2000;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = ::oriel_signal::detail::logger("oriel_signal::protocol::group_cipher");
  return logger;
}

std::string no_record_text(const SenderKeyName& name) {
  return fmt::format("no sender key record for group {} sender {}", name.group_id(),
                     name.sender_id());
}

// Encrypts into the thread's reusable buffer and returns a copy, so the buffer can keep its
// allocation for the next message. A cipher failure is reported as an invalid session, because the
// key and IV come from our own stored chain.
ProtocolResult<crypto::Bytes> encrypt_step(crypto::ByteView plaintext, const SenderMessageKey& key) {
  CryptoBuffer& buffer = group_cipher::encryption_buffer();
  buffer.bytes().clear();
  if (!crypto::aes_cbc::aes_256_cbc_encrypt_into(plaintext, key.cipher_key, key.iv,
                                                 buffer.bytes())) {
    log()->error("outgoing sender key state corrupt for distribution");
    return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  }
  return buffer.copy_out();
}

// Sorts cipher failures by cause: BadCiphertext blames the message and becomes invalid_message,
// while any other kind blames the stored key and becomes invalid_sender_key_session. The name and
// chain_id parameters serve only the log line.
ProtocolResult<crypto::Bytes> decrypt_step(const SenderKeyMessage& message,
                                           const SenderMessageKey& key, const SenderKeyName& name,
                                           std::uint32_t chain_id) {
  CryptoBuffer& buffer = group_cipher::decryption_buffer();
  buffer.bytes().clear();
  auto ciphertext = message.ciphertext();
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto done = crypto::aes_cbc::aes_256_cbc_decrypt_into(*ciphertext, key.cipher_key, key.iv,
                                                        buffer.bytes());
  if (!done) {
    if (done.error().kind() == crypto::aes_cbc::DecryptionError::Kind::BadCiphertext) {
      log()->error("sender key decryption failed: {}", done.error().text());
      return std::unexpected(
          SignalProtocolError::invalid_message(CiphertextMessageType::SenderKey, "decryption failed"));
    }
    log()->error("incoming sender key state corrupt for group {} sender {} (chain ID {})",
                 name.group_id(), name.sender_id(), chain_id);
    return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  }
  // The plaintext leaves by move rather than by copy, and the thread's buffer starts again with
  // fresh storage.
  return buffer.take_buffer();
}

}  // namespace

crypto::Bytes CryptoBuffer::take_buffer() {
  crypto::Bytes out = std::move(bytes_);
  // Assigning a new object puts the moved-from member into a known empty state before its starting
  // capacity is reserved again.
  bytes_ = crypto::Bytes();
  bytes_.reserve(kInitialCapacity);
  return out;
}

crypto::Bytes CryptoBuffer::copy_out() {
  crypto::Bytes out(bytes_.begin(), bytes_.end());
  // Dropping an oversized allocation keeps one very large message from pinning its memory to the
  // thread. Otherwise the old contents stay in place, which is why encrypt_step clears the buffer
  // before it writes.
  if (bytes_.capacity() > kReleaseAbove) {
    bytes_ = crypto::Bytes();
    bytes_.reserve(kInitialCapacity);
  }
  return out;
}

namespace group_cipher {
// Each thread has its own instance, so no lock is needed. Do not hold the reference across a
// co_await: the coroutine may resume on another thread while this buffer serves someone else.
CryptoBuffer& encryption_buffer() {
  thread_local CryptoBuffer buffer;
  return buffer;
}
CryptoBuffer& decryption_buffer() {
  thread_local CryptoBuffer buffer;
  return buffer;
}
}  // namespace group_cipher

// Finds the message key for an iteration. Behind the chain, it takes a key saved earlier; at the
// chain position, it takes one step; ahead of it, it saves a key for each skipped iteration first.
// The state is changed in memory only, so the caller has to store the record afterwards.
ProtocolResult<SenderMessageKey> get_sender_key(SenderKeyState& state, std::uint32_t iteration) {
  if (!state.sender_chain_key()) {
    return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  }
  // Stepping a copy means the state's chain key moves only after the last step has succeeded.
  // Skipped keys are added to the state along the way, however, so a caller that receives an error
  // must not store it.
  SenderChainKey chain = *state.sender_chain_key();
  const std::uint32_t current = chain.iteration;
  if (iteration < current) {
    // Taking the key out makes it single-use: a second message with the same iteration finds
    // nothing and is reported as a duplicate. An old iteration whose saved key was trimmed ends
    // the same way.
    if (auto stored = state.remove_sender_message_key(iteration)) return *stored;
    log()->debug("SenderKey Duplicate message for iteration: {}", iteration);
    return std::unexpected(SignalProtocolError::duplicated_message(current, iteration));
  }
  // The subtraction cannot wrap, because smaller iterations have already returned above.
  if (iteration - current > kMaxForwardJumps) {
    log()->error("SenderKey Exceeded future message limit: {}, current iteration: {}",
                 kMaxForwardJumps, current);
    return std::unexpected(SignalProtocolError::invalid_message(
        CiphertextMessageType::SenderKey, "message from too far into the future"));
  }
  // With the chain at 5 and a message at 8, the loop saves seeds for 5, 6 and 7. The step after it
  // yields the key for 8, which is returned and not saved, and leaves the chain at 9.
  while (chain.iteration < iteration) {
    auto step = chain.step_with_message_key();
    if (!step) return std::unexpected(step.error());
    state.add_sender_message_key({step->first.seed, step->first.iteration});
    chain = step->second;
  }
  auto step = chain.step_with_message_key();
  if (!step) return std::unexpected(step.error());
  state.set_sender_chain_key(step->second);
  return step->first;
}

// Describes the front state at its current chain position. A receiver can derive keys from that
// iteration onwards, but not for earlier messages, since the chain only runs forward.
ProtocolResult<SenderKeyDistributionMessage> build_skdm_from_record(const SenderKeyRecord& record) {
  if (record.states().empty()) {
    return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  }
  const SenderKeyState& state = record.states().front();
  const auto& public_bytes = state.signing_public_bytes();
  // The stored public key must be a 0x05 type byte followed by at least 32 key bytes; the size
  // test also has to come before the index and the copy below.
  if (!state.sender_chain_key() || !public_bytes || public_bytes->size() < 33 ||
      (*public_bytes)[0] != 0x05) {
    return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  }
  crypto::Key32 raw;
  std::copy_n(public_bytes->begin() + 1, 32, raw.begin());
  return SenderKeyDistributionMessage::create(3, state.chain_id_or_zero(),
                                              state.sender_chain_key()->iteration,
                                              state.sender_chain_key()->key, PublicKey(raw));
}

// Sends with the front state. Nothing in the record changes until the ciphertext has been made and
// signed, so a failure before that point does not use up an iteration.
boost::asio::awaitable<ProtocolResult<SenderKeyMessage>> group_encrypt(SenderKeyStore& store,
                                                                       const SenderKeyName& name,
                                                                       crypto::ByteView plaintext,
                                                                       RandomSource& random) {
  auto loaded = co_await store.load_sender_key(name);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::unexpected(SignalProtocolError::no_sender_key_state(no_record_text(name)));
  SenderKeyRecord& record = **loaded;
  auto state = record.sender_key_state_mut();
  // A record without states counts as an invalid session, unlike a missing record, which is
  // reported as no_sender_key_state.
  if (!state || !(*state)->sender_chain_key()) {
    co_return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  }
  auto step = (*state)->sender_chain_key()->step_with_message_key();
  if (!step) co_return std::unexpected(step.error());
  auto ciphertext = encrypt_step(plaintext, step->first);
  if (!ciphertext) co_return std::unexpected(ciphertext.error());
  auto private_key = (*state)->signing_key_private();
  if (!private_key) co_return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  auto message = SenderKeyMessage::create(3, (*state)->chain_id_or_zero(), step->first.iteration,
                                          std::move(*ciphertext), random, *private_key);
  if (!message) co_return std::unexpected(message.error());
  (*state)->set_sender_chain_key(step->second);
  // Done before the store call, so the record that contains the new chain position also contains a
  // reservation reaching beyond the iteration just used.
  record.reserve_after(step->first.iteration);
  // The message is withheld if this fails. Releasing it anyway would let a reload of the old
  // record encrypt another plaintext under the same iteration, and so under the same key and IV.
  auto stored = co_await store.store_sender_key(name, record);
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(*message);
}

// Parses the message, picks the state by chain ID, checks the signature, and only then derives a
// key. Every failure returns before the store call, so a message that does not decrypt causes no
// write.
boost::asio::awaitable<ProtocolResult<crypto::Bytes>> group_decrypt(crypto::ByteView bytes,
                                                                    SenderKeyStore& store,
                                                                    const SenderKeyName& name) {
  auto message = SenderKeyMessage::try_from(bytes);
  if (!message) co_return std::unexpected(message.error());
  auto loaded = co_await store.load_sender_key(name);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::unexpected(SignalProtocolError::no_sender_key_state(no_record_text(name)));
  SenderKeyRecord& record = **loaded;
  SenderKeyState* state = record.sender_key_state_for_chain_id(message->chain_id());
  if (state == nullptr) {
    const auto known = record.chain_ids_for_logging();
    log()->debug("SenderKey could not find chain ID {} (known chain IDs: [{}])",
                 message->chain_id(), fmt::join(known, ", "));
    co_return std::unexpected(SignalProtocolError::no_sender_key_state(
        fmt::format("no sender key state for chain id {} (known chain IDs: [{}])",
                    message->chain_id(), fmt::join(known, ", "))));
  }
  auto verifier = state->signing_key_verifier();
  if (!verifier) co_return std::unexpected(SignalProtocolError::invalid_sender_key_session());
  auto verified = message->verify_signature_prepared(*verifier);
  if (!verified) co_return std::unexpected(verified.error());
  if (!*verified) co_return std::unexpected(SignalProtocolError::signature_validation_failed());
  // Must follow signature verification, because this call advances the chain and consumes saved
  // keys; a forged iteration number would otherwise do both.
  auto key = get_sender_key(*state, message->iteration());
  if (!key) co_return std::unexpected(key.error());
  auto plaintext = decrypt_step(*message, *key, name, message->chain_id());
  if (!plaintext) co_return std::unexpected(plaintext.error());
  auto stored = co_await store.store_sender_key(name, record);
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(*plaintext);
}

boost::asio::awaitable<ProtocolResult<SenderKeyDistributionMessage>>
create_sender_key_distribution_message(SenderKeyStore& store, const SenderKeyName& name,
                                       RandomSource& random) {
  auto loaded = co_await store.load_sender_key(name);
  if (!loaded) co_return std::unexpected(loaded.error());
  // An existing record is described as it stands, so repeated calls keep the same chain and
  // signing key. If that record has no states the result is an error, not a new chain.
  if (*loaded) co_return build_skdm_from_record(**loaded);
  std::array<std::uint8_t, 4> id_bytes;
  random.fill_bytes(id_bytes);
  // Joins the bytes lowest first, then shifts right once so that the top bit is clear and the ID
  // fits in 31 bits. Bytes 06 00 00 00 give 3, and four FF bytes give 0x7FFFFFFF.
  const std::uint32_t chain_id =
      (std::uint32_t{id_bytes[0]} | std::uint32_t{id_bytes[1]} << 8 |
       std::uint32_t{id_bytes[2]} << 16 | std::uint32_t{id_bytes[3]} << 24) >> 1;
  log()->debug("Creating SenderKey with chain ID {}", chain_id);
  crypto::Key32 chain_key;
  random.fill_bytes(chain_key);
  const KeyPair signing = KeyPair::generate(random);
  SenderKeyRecord record = SenderKeyRecord::new_empty();
  auto added = record.add_sender_key_state(3, chain_id, 0, chain_key, signing.public_key,
                                           signing.private_key);
  // The new state holds its own copy of the chain key by now, so the local one can be wiped,
  // whether or not the add succeeded.
  crypto::secure_zero(chain_key);
  if (!added) co_return std::unexpected(added.error());
  auto message = build_skdm_from_record(record);
  if (!message) co_return std::unexpected(message.error());
  auto stored = co_await store.store_sender_key(name, record);
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(*message);
}

// Adds the sender's chain to the record, starting a new record if there is none. No private key is
// passed, so a state created here can verify and decrypt but not sign. A chain already known under
// the same ID and public key keeps its present position.
boost::asio::awaitable<ProtocolResult<void>> process_sender_key_distribution_message(
    const SenderKeyName& name, const SenderKeyDistributionMessage& message,
    SenderKeyStore& store) {
  log()->debug("Processing SenderKey distribution for group {} from sender {} with chain ID {}",
               name.group_id(), name.sender_id(), message.chain_id());
  auto loaded = co_await store.load_sender_key(name);
  if (!loaded) co_return std::unexpected(loaded.error());
  SenderKeyRecord record = *loaded ? std::move(**loaded) : SenderKeyRecord::new_empty();
  auto added = record.add_sender_key_state(message.message_version(), message.chain_id(),
                                           message.iteration(), message.chain_key(),
                                           message.signing_key(), std::nullopt);
  if (!added) co_return std::unexpected(added.error());
  co_return co_await store.store_sender_key(name, record);
}

}  // namespace oriel_signal::protocol
