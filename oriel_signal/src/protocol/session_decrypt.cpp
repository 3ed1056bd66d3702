#include <limits>

#include <fmt/format.h>

#include "session_log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace oriel_signal::protocol::session_cipher {
namespace {

using detail::address_for_log;
using detail::structure_error;
const auto& log = detail::session_cipher_log;

using ratchet::keys::ChainKey;
using ratchet::keys::MessageKeyGenerator;
using ratchet::keys::RootKey;

constexpr std::uint32_t kMaxForwardJumps = 2000;
constexpr std::uint32_t kMaxForwardJumpsSelf = 25000;

std::string hex_key(const PublicKey& key) { return oriel_core::text::hex_lower(key.public_key_bytes()); }

std::string ratchet_for_log(const state::SessionState& s) {
  auto key = s.sender_ratchet_key();
  return key ? hex_key(*key) : "<error: " + std::string(key.error().text) + ">";
}

Result<crypto::Bytes> decrypt_with_message_keys(const state::SessionState& s,
                                                const SignalMessage& message,
                                                CiphertextMessageType type,
                                                const ProtocolAddress& address,
                                                const MessageKeyGenerator& generator) {
  const auto keys = generator.generate_keys();
  auto remote = s.remote_identity_key();
  if (remote && !*remote) {
    return std::unexpected(SignalProtocolError::invalid_session_structure(
        "cannot decrypt without remote identity key"));
  }
  if (!remote) return std::unexpected(structure_error(remote.error()));
  auto local = s.local_identity_key();
  if (!local) return std::unexpected(structure_error(local.error()));
  auto verified = message.verify_mac(**remote, *local, keys.mac_key);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) {
    log()->error("MAC verification failed for message from {} (remote identity {}, local identity {})",
                 address_for_log(address), hex_key(**remote), hex_key(*local));
    return std::unexpected(SignalProtocolError::bad_mac(type));
  }
  crypto::Bytes plaintext;
  auto done = crypto::aes_cbc::aes_256_cbc_decrypt_into(message.ciphertext(), keys.cipher_key,
                                                        keys.iv, plaintext);
  if (!done) {
    if (done.error().kind() == crypto::aes_cbc::DecryptionError::Kind::BadCiphertext) {
      log()->warn("failed to decrypt 1:1 message: {}", done.error().text());
      return std::unexpected(SignalProtocolError::invalid_message(type, "failed to decrypt"));
    }
    return std::unexpected(
        SignalProtocolError::invalid_session_structure("invalid receiver chain message keys"));
  }
  return plaintext;
}

struct StateDecrypt {
  crypto::Bytes plaintext;
  bool ratchet_stepped = false;
};

// One attempt on `s`; the caller passes a copy and drops it on failure.
Result<StateDecrypt> decrypt_message_with_state(state::SessionState& s,
                                                const SignalMessage& message,
                                                CiphertextMessageType type,
                                                const ProtocolAddress& address,
                                                RandomSource& rng) {
  const auto& root_bytes = s.structure().root_key;
  if (!root_bytes || root_bytes->size() != 32) {
    return std::unexpected(SignalProtocolError::invalid_message(type, "No session available to decrypt"));
  }
  if (message.message_version() != s.session_version()) {
    return std::unexpected(SignalProtocolError::unrecognized_message_version(message.message_version()));
  }
  const PublicKey& their = message.sender_ratchet_key();
  const std::uint32_t counter = message.counter();
  auto chain = s.receiver_chain_state(their);
  if (!chain) return std::unexpected(structure_error(chain.error()));

  if (*chain && (*chain)->closed) {
    if (counter >= (*chain)->chain_key.index) {
      return std::unexpected(SignalProtocolError::invalid_session_structure("receiver chain is closed"));
    }
    auto stored = s.get_message_keys(their, counter);
    if (!stored) return std::unexpected(structure_error(stored.error()));
    if (!*stored) {
      return std::unexpected(SignalProtocolError::duplicated_message((*chain)->chain_key.index, counter));
    }
    auto plaintext = decrypt_with_message_keys(s, message, type, address, MessageKeyGenerator(**stored));
    if (!plaintext) return std::unexpected(plaintext.error());
    return StateDecrypt{std::move(*plaintext), false};
  }

  // The receiving chain, created from a DH step when the ratchet key is new.
  ChainKey chain_key;
  std::optional<RootKey> intermediate_root;
  std::uint32_t previous_counter = 0;
  if (*chain) {
    chain_key = (*chain)->chain_key;
  } else {
    log()->debug("{} creating new chains.", address_for_log(address));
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
    auto created = root.create_chain(their, *our_private);
    if (!created) return std::unexpected(created.error());
    auto sending = s.get_sender_chain_key();
    if (!sending) return std::unexpected(structure_error(sending.error()));
    previous_counter = sending->index == 0 ? 0 : sending->index - 1;
    s.add_receiver_chain(their, created->second);
    chain_key = created->second;
    intermediate_root = created->first;
  }

  // The message key: stored for an older counter, else derived by stepping the chain.
  std::optional<MessageKeyGenerator> generator;
  if (counter < chain_key.index) {
    auto stored = s.get_message_keys(their, counter);
    if (!stored) return std::unexpected(structure_error(stored.error()));
    if (!*stored) return std::unexpected(SignalProtocolError::duplicated_message(chain_key.index, counter));
    generator.emplace(**stored);
  } else {
    auto self = s.session_with_self();
    const std::uint32_t limit = self && *self ? kMaxForwardJumpsSelf : kMaxForwardJumps;
    if (counter - chain_key.index > limit) {
      log()->error("{} Exceeded future message limit: {}, index: {}, counter: {})",
                   address_for_log(address), limit, chain_key.index, counter);
      return std::unexpected(
          SignalProtocolError::invalid_message(type, "message from too far into the future"));
    }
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

  auto plaintext = decrypt_with_message_keys(s, message, type, address, *generator);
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
  return StateDecrypt{std::move(*plaintext), intermediate_root.has_value()};
}

void log_attempt(const SignalMessage& message, CiphertextMessageType type,
                 const ProtocolAddress& address, const state::SessionState& s,
                 const SignalProtocolError& error) {
  if (!log()->should_log(spdlog::level::warn)) return;
  log()->warn(
      "Failed to decrypt {} message with ratchet key: {} and counter: {}. Session loaded for {}. "
      "Local session has base key: {} and counter: {}. {}",
      debug_name(type), hex_key(message.sender_ratchet_key()), message.counter(),
      address_for_log(address), ratchet_for_log(s), s.previous_counter(), error.message());
}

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

std::string create_decryption_failure_log(const ProtocolAddress& remote_address,
                                          const std::vector<SignalProtocolError>& errors,
                                          const state::SessionRecord& record,
                                          const SignalMessage& message) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "Message from {} failed to decrypt; sender ratchet public key {} message counter {}",
      address_for_log(remote_address), hex_key(message.sender_ratchet_key()), message.counter()));
  std::size_t next_error = 0;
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

Result<RecordDecryptResult> decrypt_message_with_record(const ProtocolAddress& remote_address,
                                                        state::SessionRecord& record,
                                                        const SignalMessage& message,
                                                        CiphertextMessageType message_type,
                                                        RandomSource& rng) {
  std::vector<SignalProtocolError> errors;
  if (record.session_state()) {
    state::SessionState attempt = *record.session_state();
    auto result = decrypt_message_with_state(attempt, message, message_type, remote_address, rng);
    if (result) {
      log()->debug("decrypted {} message from {} with current session state (base key {})",
                   debug_name(message_type), address_for_log(remote_address), ratchet_for_log(attempt));
      attempt.clear_unacknowledged_pre_key_message();
      record.set_session_state(std::move(attempt));
      if (result->ratchet_stepped) {
        record.set_reserved_sender_chain_index(
            std::min(record.reserved_sender_chain_index(), state::kReservationStep));
      }
      return RecordDecryptResult{std::move(result->plaintext), result->ratchet_stepped, false};
    }
    log_attempt(message, message_type, remote_address, *record.session_state(), result.error());
    if (message_type == CiphertextMessageType::PreKey) {
      if (result.error().kind() == SignalProtocolError::Kind::DuplicatedMessage) {
        return std::unexpected(result.error());
      }
      errors.push_back(result.error());
      if (log()->should_log(spdlog::level::warn)) {
        log()->warn("{}", create_decryption_failure_log(remote_address, errors, record, message));
      }
    } else {
      errors.push_back(result.error());
    }
  }
  if (message_type == CiphertextMessageType::Whisper) {
    const std::size_t count = record.previous_session_count();
    for (std::size_t i = 0; i < count; ++i) {
      state::SessionState attempt(record.previous_sessions()[i]);
      auto result = decrypt_message_with_state(attempt, message, message_type, remote_address, rng);
      if (!result) {
        log_attempt(message, message_type, remote_address, attempt, result.error());
        errors.push_back(result.error());
        continue;
      }
      log()->debug("decrypted {} message from {} with PREVIOUS session state (base key {})",
                   debug_name(message_type), address_for_log(remote_address), ratchet_for_log(attempt));
      record.take_previous_session(i);
      attempt.clear_unacknowledged_pre_key_message();
      if (result->ratchet_stepped) {
        record.promote_fresh_state(std::move(attempt));
      } else {
        record.promote_state(std::move(attempt));
      }
      return RecordDecryptResult{std::move(result->plaintext), result->ratchet_stepped, true};
    }
    log()->error("No valid session for recipient: {}, number of previous states: {}",
                 address_for_log(remote_address), count);
    if (log()->should_log(spdlog::level::err)) {
      log()->error("{}", create_decryption_failure_log(remote_address, errors, record, message));
    }
  }
  for (const auto& e : errors) {
    if (e.kind() == SignalProtocolError::Kind::DuplicatedMessage) return std::unexpected(e);
  }
  for (const auto& e : errors) {
    if (e.kind() == SignalProtocolError::Kind::KeyAgreementFailed) return std::unexpected(e);
  }
  for (const auto& e : errors) {
    if (e.kind() == SignalProtocolError::Kind::BadMac) {
      return std::unexpected(SignalProtocolError::bad_mac(message_type));
    }
  }
  return std::unexpected(SignalProtocolError::invalid_message(message_type, "decryption failed"));
}

boost::asio::awaitable<Result<crypto::Bytes>> message_decrypt_signal(
    const SignalMessage& message, const ProtocolAddress& remote_address,
    SessionStore& session_store, IdentityKeyStore& identity_store, RandomSource& rng) {
  auto checkout = co_await SessionCheckout::load(session_store, remote_address);
  if (!checkout) co_return std::unexpected(checkout.error());
  if (!*checkout) co_return std::unexpected(SignalProtocolError::session_not_found(remote_address));
  state::SessionRecord candidate = (*checkout)->record_mut();
  auto decrypted = decrypt_message_with_record(remote_address, candidate, message,
                                               CiphertextMessageType::Whisper, rng);
  if (!decrypted) co_return std::unexpected(decrypted.error());
  // The state that decrypted the message is now current, archived or not: one check.
  auto remote = candidate.session_state()->remote_identity_key();
  if (!remote || !*remote) {
    co_return std::unexpected(SignalProtocolError::invalid_session_structure(
        "cannot decrypt without remote identity key"));
  }
  std::optional<Result<bool>> trusted =
      identity_store.try_is_trusted_identity(remote_address, **remote, Direction::Receiving);
  if (!trusted) {
    trusted = co_await identity_store.is_trusted_identity(remote_address, **remote,
                                                          Direction::Receiving);
  }
  if (!*trusted) co_return std::unexpected(trusted->error());
  if (!**trusted) co_return std::unexpected(SignalProtocolError::untrusted_identity(remote_address));
  std::optional<Result<void>> saved = identity_store.try_save_identity(remote_address, **remote);
  if (!saved) saved = co_await identity_store.save_identity(remote_address, **remote);
  if (!*saved) co_return std::unexpected(saved->error());
  (*checkout)->record_mut() = std::move(candidate);
  auto committed = co_await (*checkout)->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return std::move(decrypted->plaintext);
}

}  // namespace oriel_signal::protocol::session_cipher
