/*
 * Decrypts one message against a session record and hands the outcome back as a transaction.
 * decrypt_message_with_record tries the current state first and then, where the message type
 * allows it, the previous states in order; decrypt_message_with_state makes a single attempt and
 * undoes its own changes on failure. A success becomes a RecordDecrypt, which the caller must
 * commit to get the plaintext and keep the new state. If it is destroyed uncommitted, it puts the
 * record back. The record must stay in place for as long as the transaction lives.
 */
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "encryption_buffer.hpp"
#include "session_log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace oriel_signal::protocol::session_cipher {
namespace {

using detail::address_for_log;
using detail::structure_error;

using ratchet::keys::ChainKey;
using ratchet::keys::MessageKeyGenerator;
using ratchet::keys::RootKey;

// Bounds how many message keys one message can make the chain derive and store. A session with
// oneself gets the larger limit.
constexpr std::uint32_t kMaxForwardJumps = 2000;
constexpr std::uint32_t kMaxForwardJumpsSelf = 25000;

std::string hex_key(const PublicKey& key) { return oriel_core::text::hex_lower(key.public_key_bytes()); }

// Written for log lines, so a ratchet key that can't be read becomes text instead of a second
// error.
std::string ratchet_for_log(const state::SessionState& s) {
  auto key = s.sender_ratchet_key();
  return key ? hex_key(*key) : "<error: " + std::string(key.error().text) + ">";
}

std::string_view kind_name(CurrentOrPrevious kind) {
  return kind == CurrentOrPrevious::Current ? "current" : "previous";
}

detail::EncryptionBuffer& decryption_buffer() {
  thread_local detail::EncryptionBuffer buffer;
  return buffer;
}

// AES-256-CBC of the message body through the thread's buffer; the filled vector is handed
// out and the buffer starts over with a fresh one.
std::expected<crypto::Bytes, crypto::aes_cbc::DecryptionError> decrypt_through_buffer(
    crypto::ByteView ciphertext, const ratchet::keys::MessageKeys& keys) {
  detail::EncryptionBuffer& buffer = decryption_buffer();
  crypto::Bytes& bytes = buffer.get_buffer();
  auto done = crypto::aes_cbc::aes_256_cbc_decrypt_into(ciphertext, keys.cipher_key, keys.iv, bytes);
  if (!done) return std::unexpected(done.error());
  crypto::Bytes plaintext = std::move(bytes);
  buffer.replace();
  return plaintext;
}

Result<crypto::Bytes> decrypt_with_message_keys(CurrentOrPrevious kind,
                                                const state::SessionState& s,
                                                const DecryptInput& input,
                                                CiphertextMessageType type,
                                                const ProtocolAddress& address,
                                                const MessageKeyGenerator& generator) {
  const SignalMessage& message = input.message_to_decrypt();
  const auto keys = generator.generate_keys();
  auto remote = s.remote_identity_key();
  // A missing identity and an unreadable one are separate failures. This line catches the first
  // while the read itself succeeded; the check after it handles the second.
  if (remote && !*remote) {
    return std::unexpected(SignalProtocolError::invalid_session_structure(
        "cannot decrypt without remote identity key"));
  }
  if (!remote) return std::unexpected(structure_error(remote.error()));
  auto local = s.local_identity_key();
  if (!local) return std::unexpected(structure_error(local.error()));
  // The order is sender first, then receiver, mirroring build, which passes the local identity
  // before the remote one. Swapping them would make genuine messages fail the check.
  auto verified = message.verify_mac(**remote, *local, keys.mac_key);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) {
    if (log()->should_log(spdlog::level::err)) {
      log()->error(
          "MAC verification failed for message from {} (remote identity {}, local identity {})",
          address_for_log(address), hex_key(**remote), hex_key(*local));
    }
    return std::unexpected(SignalProtocolError::bad_mac(type));
  }
  // The wire messages keep their bytes in a shared immutable buffer, so an owned envelope
  // is decrypted through the thread buffer as well; it is consumed all the same.
  if (OwnedCiphertext* envelope = input.envelope()) envelope->mark_consumed();
  auto plaintext = decrypt_through_buffer(message.ciphertext(), keys);
  if (!plaintext) {
    // The MAC has already matched, so bad ciphertext is put down to the message, while the other
    // error kinds point to unusable keys in the session state.
    if (plaintext.error().kind() == crypto::aes_cbc::DecryptionError::Kind::BadCiphertext) {
      log()->warn("failed to decrypt 1:1 message: {}", plaintext.error().text());
      return std::unexpected(SignalProtocolError::invalid_message(type, "failed to decrypt"));
    }
    log()->warn("{} session state corrupt for {}", kind_name(kind), address_for_log(address));
    return std::unexpected(
        SignalProtocolError::invalid_session_structure("invalid receiver chain message keys"));
  }
  return std::move(*plaintext);
}

// One successful attempt: on the in-order path the state is untouched and the next chain
// key is deferred; otherwise the state changed and the snapshot takes it back.
struct StateDecryptResult {
  crypto::Bytes plaintext;
  // Set only on the in-order path, where no snapshot is taken. RecordDecrypt::commit installs it.
  std::optional<ChainKey> deferred_chain_key;
  // The state before the attempt. It is set when decrypt_changing_state ran, and then
  // deferred_chain_key is empty.
  std::optional<state::DecryptSnapshot> snapshot;
  // True when the message brought a new ratchet key, which also replaced our sending chain.
  bool ratchet_stepped = false;
};

// The changing part of an attempt, after the snapshot: chain creation, message key,
// decryption and the sending-side step. Returns whether a new chain was created.
Result<std::pair<crypto::Bytes, bool>> decrypt_changing_state(
    CurrentOrPrevious kind, state::SessionState& s, const DecryptInput& input,
    CiphertextMessageType type, const ProtocolAddress& address, RandomSource& rng,
    const std::optional<state::SessionState::ReceiverChain>& chain) {
  const SignalMessage& message = input.message_to_decrypt();
  const PublicKey& their = message.sender_ratchet_key();
  const std::uint32_t counter = message.counter();
  const auto& root_bytes = s.structure().root_key;

  // A closed chain no longer moves forward but can still serve keys stored for skipped messages.
  // With the chain at index 12, a message with counter 9 is decrypted if its key was kept and is
  // otherwise reported as a duplicate, while counter 12 or above is refused.
  if (chain && chain->closed) {
    if (counter >= chain->chain_key.index) {
      return std::unexpected(SignalProtocolError::invalid_session_structure("receiver chain is closed"));
    }
    auto stored = s.get_message_keys(their, counter);
    if (!stored) return std::unexpected(structure_error(stored.error()));
    if (!*stored) {
      return std::unexpected(SignalProtocolError::duplicated_message(chain->chain_key.index, counter));
    }
    auto plaintext = decrypt_with_message_keys(kind, s, input, type, address, MessageKeyGenerator(**stored));
    if (!plaintext) return std::unexpected(plaintext.error());
    return std::pair{std::move(*plaintext), false};
  }

  // The receiving chain, created from a DH step when the ratchet key is new.
  ChainKey chain_key;
  std::optional<RootKey> intermediate_root;
  std::uint32_t previous_counter = 0;
  if (chain) {
    chain_key = chain->chain_key;
  } else {
    if (log()->should_log(spdlog::level::debug)) {
      log()->debug("{} creating new chains.", address_for_log(address));
    }
    // copy_n below reads exactly 32 bytes, so the size must be checked here.
    if (!root_bytes || root_bytes->size() != 32) {
      return std::unexpected(SignalProtocolError::invalid_session_structure("invalid root key"));
    }
    const auto& sender = s.structure().sender_chain;
    if (!sender) return std::unexpected(SignalProtocolError::invalid_session_structure("missing sender chain"));
    if (!sender->sender_ratchet_private_key) {
      return std::unexpected(
          SignalProtocolError::invalid_session_structure("missing sender ratchet private key"));
    }
    auto our_private = PrivateKey::deserialize(*sender->sender_ratchet_private_key);
    if (!our_private) {
      return std::unexpected(
          SignalProtocolError::invalid_session_structure("invalid sender chain private ratchet key"));
    }
    RootKey root;
    std::copy_n(root_bytes->begin(), 32, root.key.begin());
    // First half of the ratchet step: our present private ratchet key with their new public key
    // gives the receiving chain and an intermediate root. The root is kept aside and not stored
    // yet, because the sending half still has to be derived from it.
    auto created = root.create_chain(their, *our_private);
    if (!created) return std::unexpected(created.error());
    auto sending = s.get_sender_chain_key();
    if (!sending) return std::unexpected(structure_error(sending.error()));
    // The index of the last message sent on the outgoing chain. A chain at index 5 has used 0 to
    // 4, so this gives 4; a chain at 0 stays at 0, as subtracting would wrap round to the largest
    // 32-bit value.
    previous_counter = sending->index == 0 ? 0 : sending->index - 1;
    // The chain is added before the message has been authenticated, since the key storage below
    // needs it in the state. If the MAC then fails, the caller's snapshot removes it again.
    s.add_receiver_chain(their, created->second);
    chain_key = created->second;
    intermediate_root = created->first;
  }

  // The message key: stored for an older counter, else derived by stepping the chain.
  std::optional<MessageKeyGenerator> generator;
  if (counter < chain_key.index) {
    auto stored = s.get_message_keys(their, counter);
    if (!stored) return std::unexpected(structure_error(stored.error()));
    // An older counter without a stored key can't be told apart from a message already read, so it
    // is reported as a duplicate.
    if (!*stored) return std::unexpected(SignalProtocolError::duplicated_message(chain_key.index, counter));
    generator.emplace(**stored);
  } else {
    auto self = s.session_with_self();
    // If it can't be determined whether the session is with oneself, the smaller limit applies.
    const std::uint32_t limit = self && *self ? kMaxForwardJumpsSelf : kMaxForwardJumps;
    // This branch guarantees counter >= index, so the unsigned subtraction can't wrap. With the
    // chain at 10 and a limit of 2000, counter 2010 is still accepted and 2011 is refused.
    if (counter - chain_key.index > limit) {
      if (log()->should_log(spdlog::level::err)) {
        log()->error("{} Exceeded future message limit: {}, index: {}, counter: {})",
                     address_for_log(address), limit, chain_key.index, counter);
      }
      return std::unexpected(
          SignalProtocolError::invalid_message(type, "message from too far into the future"));
    }
    // Keys for skipped messages are stored so that late arrivals can still be read. With the chain
    // at 5 and counter 8, the loop stores keys 5, 6 and 7; the step after it yields key 8 for this
    // message and leaves the chain at 9.
    while (chain_key.index < counter) {
      auto step = chain_key.step_with_message_keys();
      if (!step) return std::unexpected(step.error());
      if (auto kept = s.set_message_keys(their, step->first); !kept) {
        return std::unexpected(structure_error(kept.error()));
      }
      chain_key = step->second;
    }
    auto step = chain_key.step_with_message_keys();
    if (!step) return std::unexpected(step.error());
    if (auto set = s.set_receiver_chain_key(their, step->second); !set) {
      return std::unexpected(structure_error(set.error()));
    }
    generator.emplace(step->first);
  }

  auto plaintext = decrypt_with_message_keys(kind, s, input, type, address, *generator);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (intermediate_root) {
    // The new sending chain exists only once the message is authenticated.
    const KeyPair ours = KeyPair::generate(rng);
    auto sending = intermediate_root->create_chain(their, ours.private_key);
    if (!sending) return std::unexpected(sending.error());
    s.set_root_key(sending->first.key);
    s.set_previous_counter(previous_counter);
    s.set_sender_chain(ours, sending->second);
  }
  return std::pair{std::move(*plaintext), intermediate_root.has_value()};
}

// One attempt on `s`; on failure `s` is exactly as before.
Result<StateDecryptResult> decrypt_message_with_state(CurrentOrPrevious kind,
                                                      state::SessionState& s,
                                                      const DecryptInput& input,
                                                      CiphertextMessageType type,
                                                      const ProtocolAddress& address,
                                                      RandomSource& rng) {
  const SignalMessage& message = input.message_to_decrypt();
  const auto& root_bytes = s.structure().root_key;
  // A state without a usable root key counts as no session at all, and is reported as an invalid
  // message so that the caller can move on to the next state.
  if (!root_bytes || root_bytes->size() != 32) {
    return std::unexpected(SignalProtocolError::invalid_message(type, "No session available to decrypt"));
  }
  if (message.message_version() != s.session_version()) {
    return std::unexpected(SignalProtocolError::unrecognized_message_version(message.message_version()));
  }
  auto chain = s.receiver_chain_state(message.sender_ratchet_key());
  if (!chain) return std::unexpected(structure_error(chain.error()));

  // In order on an open chain: nothing changes until commit.
  if (*chain && !(*chain)->closed && message.counter() == (*chain)->chain_key.index) {
    auto step = (*chain)->chain_key.step_with_message_keys();
    if (!step) return std::unexpected(step.error());
    auto plaintext = decrypt_with_message_keys(kind, s, input, type, address, step->first);
    if (!plaintext) return std::unexpected(plaintext.error());
    StateDecryptResult result;
    result.plaintext = std::move(*plaintext);
    result.deferred_chain_key = step->second;
    return result;
  }

  // The snapshot has to come first: the call below may add a chain, store skipped keys and advance
  // the chain before the MAC has been checked.
  state::DecryptSnapshot snapshot = s.decrypt_snapshot();
  auto changed = decrypt_changing_state(kind, s, input, type, address, rng, *chain);
  if (!changed) {
    s.restore_decrypt_snapshot(std::move(snapshot));
    return std::unexpected(changed.error());
  }
  StateDecryptResult result;
  result.plaintext = std::move(changed->first);
  result.snapshot = std::move(snapshot);
  result.ratchet_stepped = changed->second;
  return result;
}

void log_attempt(const SignalMessage& message, CiphertextMessageType type,
                 const ProtocolAddress& address, const state::SessionState& s,
                 const SignalProtocolError& error) {
  // Returns before the arguments are built, because the hex strings would be wasted work when
  // warnings are off.
  if (!log()->should_log(spdlog::level::warn)) return;
  log()->warn(
      "Failed to decrypt {} message with ratchet key: {} and counter: {}. Session loaded for {}. "
      "Local session has base key: {} and counter: {}. {}",
      debug_name(type), hex_key(message.sender_ratchet_key()), message.counter(),
      address_for_log(address), ratchet_for_log(s), s.previous_counter(), error.message());
}

// An input without an envelope never counts as consumed, so a failure on it lets the search go on
// to further states.
bool consumed(const DecryptInput& input) {
  return input.envelope() != nullptr && input.envelope()->consumed();
}


// Adds one line for the session and one for each receiver chain. Only public ratchet keys and
// chain indices go into the text, not chain or message keys. A null error means no failure is
// known for this candidate.
void append_session_summary(std::vector<std::string>& lines, std::size_t label,
                            const oriel_proto::SessionStructure& candidate,
                            const SignalProtocolError* error) {
  const auto& chains = candidate.receiver_chains;
  if (error != nullptr) {
    lines.push_back(fmt::format("Candidate session {} failed with '{}', had {} receiver chains",
                                label, error->message(), chains.size()));
  } else {
    lines.push_back(fmt::format("Candidate session {} had {} receiver chains", label, chains.size()));
  }
  for (const auto& chain : chains) {
    const auto& key = chain.sender_ratchet_key;
    const std::string index = chain.chain_key && chain.chain_key->index
                                  ? std::to_string(*chain.chain_key->index)
                                  : "missing in protobuf";
    lines.push_back(fmt::format("Receiver chain with sender ratchet public key {} chain key index {}",
                                key ? oriel_core::text::hex_lower(*key) : "", index));
  }
}

}  // namespace

// --- inputs ------------------------------------------------------------------------------

const SignalMessage& DecryptInput::signal_message() const {
  if (signal_) return *signal_;
  if (owned_) {
    if (const auto* m = std::get_if<SignalMessage>(&owned_->message())) return *m;
  }
  throw std::logic_error("owned Signal decrypt input has a Signal envelope");
}

const PreKeySignalMessage& DecryptInput::pre_key_message() const {
  if (pre_key_) return *pre_key_;
  if (owned_) {
    if (const auto* m = std::get_if<PreKeySignalMessage>(&owned_->message())) return *m;
  }
  throw std::logic_error("owned PreKey decrypt input has a PreKey envelope");
}

// Gives the ratchet message for either kind of input: a pre-key message carries one inside, and a
// plain one is used directly. The result refers into the input or the message it borrows, so these
// must outlive it.
const SignalMessage& DecryptInput::message_to_decrypt() const {
  if (signal_) return *signal_;
  if (pre_key_) return pre_key_->message();
  if (owned_) {
    if (const auto* m = std::get_if<PreKeySignalMessage>(&owned_->message())) return m->message();
  }
  return signal_message();
}

// --- the transaction ---------------------------------------------------------------------

struct RecordDecryptAccess {
  static RecordDecrypt make(state::SessionRecord& record, CurrentOrPrevious kind,
                            StateDecryptResult result, const PublicKey& sender,
                            std::optional<state::SessionState> held, std::size_t index) {
    const bool deferred = result.deferred_chain_key.has_value();
    // Previous wins over Deferred, because the state then lives in held_ and not in the record. An
    // in-order success on a previous state therefore has kind Previous with deferred_chain_key_
    // still set, and commit must look at both.
    RecordDecrypt::Kind k = kind == CurrentOrPrevious::Previous ? RecordDecrypt::Kind::Previous
                            : deferred                          ? RecordDecrypt::Kind::Deferred
                                                                : RecordDecrypt::Kind::Current;
    RecordDecrypt out(record, k, std::move(result.plaintext));
    out.ratchet_stepped_ = result.ratchet_stepped;
    out.deferred_chain_key_ = result.deferred_chain_key;
    // Commit needs the sender key to find the chain again. It is copied so that the transaction
    // does not depend on the input message.
    if (deferred) out.deferred_sender_ = sender;
    out.snapshot_ = std::move(result.snapshot);
    out.held_ = std::move(held);
    out.index_ = index;
    return out;
  }
};

RecordDecrypt::RecordDecrypt(RecordDecrypt&& other) noexcept
    : record_(other.record_),
      kind_(other.kind_),
      plaintext_(std::move(other.plaintext_)),
      ratchet_stepped_(other.ratchet_stepped_),
      deferred_chain_key_(other.deferred_chain_key_),
      deferred_sender_(other.deferred_sender_),
      snapshot_(std::move(other.snapshot_)),
      held_(std::move(other.held_)),
      index_(other.index_) {
  // The destructor rolls back, so the emptied source must be marked finished or it would undo the
  // work now owned by the new object.
  other.kind_ = Kind::Finished;
}

// After a commit the kind is Finished and the rollback does nothing.
RecordDecrypt::~RecordDecrypt() { rollback(); }

const state::SessionState& RecordDecrypt::state() const {
  // A previous state has been taken out of the record, so it has to be read from here. For an
  // in-order decrypt the state shown still has the old receiver chain key until commit.
  if (kind_ == Kind::Previous) return *held_;
  if (!record_->session_state()) {
    throw std::logic_error(kind_ == Kind::Deferred
                               ? "a deferred decrypt keeps the current state installed"
                               : "a current decrypt transaction keeps the current state installed");
  }
  return *record_->session_state();
}

// Makes the decrypted state permanent and moves the plaintext out, so it works once; a second call
// throws. Each live kind also clears the pending pre-key data, since a reply that decrypts shows
// the peer has the session, and later messages can go out unwrapped.
crypto::Bytes RecordDecrypt::commit() {
  const auto install_deferred = [&](state::SessionState& s) {
    // Nothing to install when the attempt changed the state directly, as the new chain key is
    // already in it.
    if (!deferred_chain_key_) return;
    if (!s.set_receiver_chain_key(*deferred_sender_, *deferred_chain_key_)) {
      throw std::logic_error("the deferred in-order receiver chain remains installed");
    }
  };
  switch (kind_) {
    case Kind::Deferred: {
      auto& current = record_->session_state_mut();
      if (!current) throw std::logic_error("a deferred decrypt keeps the current state installed");
      install_deferred(*current);
      current->clear_unacknowledged_pre_key_message();
      break;
    }
    case Kind::Current: {
      auto& current = record_->session_state_mut();
      if (!current) {
        throw std::logic_error("a current decrypt transaction keeps the current state installed");
      }
      current->clear_unacknowledged_pre_key_message();
      // The ratchet step started a new sending chain, so a reservation made for the old one is cut
      // to at most one block. If the old value of, say, three blocks stayed, encryption would get
      // through that many indices on the new chain before raising the pending flag again. A
      // smaller value is kept.
      if (ratchet_stepped_) {
        record_->set_reserved_sender_chain_index(
            std::min(record_->reserved_sender_chain_index(), state::kReservationStep));
      }
      break;
    }
    case Kind::Previous: {
      if (!held_) throw std::logic_error("a live decrypt transaction owns its rollback");
      install_deferred(*held_);
      held_->clear_unacknowledged_pre_key_message();
      // A previous state that decrypts becomes the current one. If it also has a new sending
      // chain, it is promoted the way a newly built session is.
      if (ratchet_stepped_) {
        record_->promote_fresh_state(std::move(*held_));
      } else {
        record_->promote_state(std::move(*held_));
      }
      held_.reset();
      break;
    }
    case Kind::Finished:
      throw std::logic_error("a live decrypt transaction owns its rollback");
  }
  snapshot_.reset();
  // Must be set before returning, or the destructor would roll back what has just been committed.
  kind_ = Kind::Finished;
  return std::move(plaintext_);
}

// Undoes an uncommitted decrypt and may be called repeatedly, since it ends in Finished. A
// deferred one has changed nothing, so there is nothing to put back.
void RecordDecrypt::rollback() {
  switch (kind_) {
    case Kind::Deferred:
    case Kind::Finished:
      break;
    case Kind::Current:
      if (snapshot_ && record_->session_state()) {
        record_->session_state_mut()->restore_decrypt_snapshot(std::move(*snapshot_));
      }
      break;
    case Kind::Previous:
      if (held_) {
        // The held state gets its old contents back first and then returns to the position it was
        // taken from. An in-order decrypt has no snapshot and goes back as it is. The index is
        // right only if the record's previous sessions have not been changed in the meantime.
        if (snapshot_) held_->restore_decrypt_snapshot(std::move(*snapshot_));
        record_->restore_previous_session(index_, std::move(*held_));
      }
      break;
  }
  kind_ = Kind::Finished;
}

// --- the record --------------------------------------------------------------------------

std::string create_decryption_failure_log(const ProtocolAddress& remote_address,
                                          const std::vector<SignalProtocolError>& errors,
                                          const state::SessionRecord& record,
                                          const SignalMessage& message) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "Message from {} failed to decrypt; sender ratchet public key {} message counter {}",
      address_for_log(remote_address), hex_key(message.sender_ratchet_key()), message.counter()));
  std::size_t next_error = 0;
  // Called only for sessions that exist, so without a current state the first error goes to the
  // first previous session.
  const auto take = [&]() -> const SignalProtocolError* {
    return next_error < errors.size() ? &errors[next_error++] : nullptr;
  };
  if (record.session_state()) {
    append_session_summary(lines, 0, record.session_state()->structure(), take());
  } else {
    lines.push_back("No current session");
  }
  for (std::size_t i = 0; i < record.previous_session_count(); ++i) {
    append_session_summary(lines, i + 1, record.previous_sessions()[i], take());
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// Removes the first key agreement error and returns it. The erase shifts the later entries, so the
// list no longer lines up with the sessions afterwards.
std::optional<SignalProtocolError> take_key_agreement_failure(
    std::vector<SignalProtocolError>& errors) {
  for (auto it = errors.begin(); it != errors.end(); ++it) {
    if (it->kind() != SignalProtocolError::Kind::KeyAgreementFailed) continue;
    SignalProtocolError taken = std::move(*it);
    errors.erase(it);
    return taken;
  }
  return std::nullopt;
}

Result<RecordDecrypt> decrypt_message_with_record(const ProtocolAddress& remote_address,
                                                  state::SessionRecord& record,
                                                  DecryptInput input,
                                                  CiphertextMessageType message_type,
                                                  RandomSource& rng) {
  if (message_type != CiphertextMessageType::Whisper &&
      message_type != CiphertextMessageType::PreKey) {
    throw std::logic_error(
        "internal error: entered unreachable code: should not be using Double Ratchet for these");
  }
  const SignalMessage& message = input.message_to_decrypt();
  const bool pre_key = message_type == CiphertextMessageType::PreKey;
  std::vector<SignalProtocolError> errors;
  // Picks one error out of many attempts. For a Whisper message a duplicate comes first, since it
  // says more than the mismatches from other states: a bad MAC followed by a duplicate is reported
  // as a duplicate. After that come key agreement failure, bad MAC and a general failure. It may
  // take an entry out of errors, so the failure log has to be written before it is called.
  const auto final_error = [&]() -> SignalProtocolError {
    if (!pre_key) {
      for (const auto& e : errors) {
        if (e.kind() == SignalProtocolError::Kind::DuplicatedMessage) return e;
      }
    }
    if (auto agreement = take_key_agreement_failure(errors)) return std::move(*agreement);
    for (const auto& e : errors) {
      if (e.kind() == SignalProtocolError::Kind::BadMac) {
        return SignalProtocolError::bad_mac(message_type);
      }
    }
    return SignalProtocolError::invalid_message(message_type, "decryption failed");
  };

  if (auto& current = record.session_state_mut()) {
    auto result = decrypt_message_with_state(CurrentOrPrevious::Current, *current, input,
                                             message_type, remote_address, rng);
    if (result) {
      if (log()->should_log(spdlog::level::debug)) {
        log()->debug("decrypted {} message from {} with current session state (base key {})",
                     debug_name(message_type), address_for_log(remote_address),
                     ratchet_for_log(*current));
      }
      return RecordDecryptAccess::make(record, CurrentOrPrevious::Current, std::move(*result),
                                       message.sender_ratchet_key(), std::nullopt, 0);
    }
    const bool duplicate = result.error().kind() == SignalProtocolError::Kind::DuplicatedMessage;
    // A consumed envelope means the MAC matched this state, so trying others is pointless and the
    // error is final.
    if (!duplicate && consumed(input)) return std::unexpected(result.error());
    log_attempt(message, message_type, remote_address, *current, result.error());
    if (pre_key && duplicate) return std::unexpected(result.error());
    errors.push_back(result.error());
    // A pre-key message is given up once the current state has failed; its previous states are
    // searched only when the record has no current state. A Whisper message goes on to the loop
    // below.
    if (pre_key) {
      if (log()->should_log(spdlog::level::warn)) {
        log()->warn("{}", create_decryption_failure_log(remote_address, errors, record, message));
      }
      return std::unexpected(final_error());
    }
  }

  // The count stays valid through the loop because a state that fails is put back at the index it
  // came from before the next one is taken.
  const std::size_t count = record.previous_session_count();
  for (std::size_t i = 0; i < count; ++i) {
    // The state is taken out so that the attempt, and later the transaction, can own it. Every
    // failing path below must therefore restore it, or the record would lose a session.
    auto taken = record.take_previous_session(i);
    if (!taken) break;
    auto result = decrypt_message_with_state(CurrentOrPrevious::Previous, *taken, input,
                                             message_type, remote_address, rng);
    if (result) {
      if (log()->should_log(spdlog::level::debug)) {
        log()->debug("decrypted {} message from {} with PREVIOUS session state (base key {})",
                     debug_name(message_type), address_for_log(remote_address),
                     ratchet_for_log(*taken));
      }
      // The state moves into the transaction together with its index; the record is without it
      // until commit or rollback.
      return RecordDecryptAccess::make(record, CurrentOrPrevious::Previous, std::move(*result),
                                       message.sender_ratchet_key(), std::move(taken), i);
    }
    const bool duplicate = result.error().kind() == SignalProtocolError::Kind::DuplicatedMessage;
    if (!duplicate && consumed(input)) {
      record.restore_previous_session(i, std::move(*taken));
      return std::unexpected(result.error());
    }
    log_attempt(message, message_type, remote_address, *taken, result.error());
    record.restore_previous_session(i, std::move(*taken));
    // A duplicate ends the search for a pre-key message. For a Whisper message it is only noted,
    // because a later state might still decrypt it.
    if (duplicate && pre_key) return std::unexpected(result.error());
    errors.push_back(result.error());
  }

  if (log()->should_log(spdlog::level::err)) {
    if (record.session_state()) {
      log()->error(
          "No valid session for recipient: {}, current session base key {}, number of previous "
          "states: {}",
          address_for_log(remote_address), ratchet_for_log(*record.session_state()), count);
    } else {
      log()->error(
          "No valid session for recipient: {}, (no current session state), number of previous "
          "states: {}",
          address_for_log(remote_address), count);
    }
    log()->error("{}", create_decryption_failure_log(remote_address, errors, record, message));
  }
  // Also reached when the record has no state at all; errors is then empty and the general failure
  // is returned.
  return std::unexpected(final_error());
}

}  // namespace oriel_signal::protocol::session_cipher
