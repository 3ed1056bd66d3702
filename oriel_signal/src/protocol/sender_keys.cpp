/*
 * Holds the sender-key state behind group messaging: chains that yield message keys, states that
 * pair a chain with a signing key and saved keys, and records that list states with the newest at
 * the front. Keys move forward only, and keys for skipped iterations are kept as seeds until they
 * are used or trimmed. Records are stored as protobuf plus a local reservation, which lets a
 * reload jump past iterations that may already have been used.
 */
#include "oriel_signal/protocol/sender_keys.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "log.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::protocol {
namespace {

constexpr std::string_view kGroupInfo = "WhisperGroup";
constexpr std::size_t kMaxSkippedBeforeTrim = 2050;
constexpr std::size_t kSkippedKept = 2000;

crypto::Key32 hmac_byte(const crypto::Key32& key, std::uint8_t byte) {
  return crypto::provider().hmac_sha256(key, ByteView(&byte, 1));
}

// Accepts 33 bytes or more with the 0x05 type byte first. Callers depend on that minimum when they
// read or compare 33 bytes.
bool valid_public_bytes(const std::optional<crypto::Bytes>& bytes) {
  return bytes && bytes->size() >= 33 && (*bytes)[0] == 0x05;
}

std::optional<crypto::Key32> key32(const std::optional<oriel_proto::SharedBytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Key32 key;
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

}  // namespace

// Expands a seed into 48 bytes: the IV comes first (16), then the cipher key (32). The seed stays
// in the result, because get_sender_key saves only seed and iteration for skipped messages and
// remove_sender_message_key repeats this expansion later.
SenderMessageKey SenderMessageKey::create(std::uint32_t iteration, const crypto::Key32& seed) {
  std::array<std::uint8_t, 48> out;
  if (!crypto::hkdf_sha256_into(
          seed, std::nullopt,
          ByteView(reinterpret_cast<const std::uint8_t*>(kGroupInfo.data()), kGroupInfo.size()),
          out)) {
    throw std::logic_error("fixed-length HKDF expansion failed");
  }
  SenderMessageKey key;
  std::memcpy(key.iv.data(), out.data(), 16);
  std::memcpy(key.cipher_key.data(), out.data() + 16, 32);
  key.seed = seed;
  key.iteration = iteration;
  crypto::secure_zero(out);
  return key;
}

ProtocolResult<std::pair<SenderMessageKey, SenderChainKey>>
SenderChainKey::step_with_message_key() const {
  // Stops before iteration + 1 could wrap to 0 and number messages with iterations already used.
  if (iteration == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        SignalProtocolError::invalid_state("sender_chain_key_step", "Sender chain is too long"));
  }
  // The message key carries the current iteration and the returned chain the next one. A chain at
  // 7 gives the key for 7 and a chain at 8; the object itself is unchanged.
  return std::pair{SenderMessageKey::create(iteration, hmac_byte(key, 0x01)),
                   SenderChainKey{hmac_byte(key, 0x02), iteration + 1}};
}

// --- SenderKeyState ----------------------------------------------------------------------

ProtocolResult<SenderKeyState> SenderKeyState::create(
    std::uint32_t chain_id, std::uint32_t iteration, crypto::ByteView chain_key,
    const PublicKey& signing_public_key, const std::optional<PrivateKey>& signing_private_key) {
  if (chain_key.size() != 32) {
    return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
  }
  SenderKeyState state;
  state.chain_id_ = chain_id;
  SenderChainKey chain{{}, iteration};
  std::memcpy(chain.key.data(), chain_key.data(), 32);
  state.chain_key_ = chain;
  state.has_signing_key_ = true;
  const auto public_bytes = signing_public_key.serialize();
  state.signing_public_ = crypto::Bytes(public_bytes.begin(), public_bytes.end());
  PreparedVerifyingKey verifier(signing_public_key);
  verifier.prepare_both();
  // Filling the cell now means signing_key_verifier returns this prepared verifier without parsing
  // the stored bytes again.
  std::call_once(state.verifier_cell_->once, [&] { state.verifier_cell_->value = verifier; });
  if (signing_private_key) {
    const auto& raw = signing_private_key->serialize();
    state.signing_private_ = crypto::Bytes(raw.begin(), raw.end());
    std::call_once(state.private_cell_->once,
                   [&] { state.private_cell_->value = *signing_private_key; });
  }
  return state;
}

// Copies fields without reporting errors: an unusable chain seed leaves the chain unset, and an
// unusable message seed becomes zeros. deserialize_for_store rejects both cases before it calls
// this. The key cells stay empty until a signing or verifying key is first requested.
SenderKeyState SenderKeyState::from_protobuf(const oriel_proto::SenderKeyStateStructure& pb) {
  SenderKeyState state;
  state.chain_id_ = pb.chain_id;
  if (pb.sender_signing_key) {
    state.has_signing_key_ = true;
    const auto& signing = *pb.sender_signing_key;
    if (signing.public_key) {
      state.signing_public_ = crypto::Bytes(signing.public_key->begin(), signing.public_key->end());
    }
    if (signing.private_key) {
      state.signing_private_ =
          crypto::Bytes(signing.private_key->begin(), signing.private_key->end());
    }
  }
  if (pb.sender_chain_key) {
    if (auto key = key32(pb.sender_chain_key->seed)) {
      state.chain_key_ = SenderChainKey{*key, pb.sender_chain_key->iteration.value_or(0)};
    }
  }
  state.message_keys_->reserve(pb.sender_message_keys.size());
  for (const auto& stored : pb.sender_message_keys) {
    state.message_keys_->push_back(
        {key32(stored.seed).value_or(crypto::Key32{}), stored.iteration.value_or(0)});
  }
  return state;
}

oriel_proto::SenderKeyStateStructure SenderKeyState::to_protobuf() const {
  oriel_proto::SenderKeyStateStructure pb;
  pb.chain_id = chain_id_;
  if (chain_key_) {
    pb.sender_chain_key.emplace();
    pb.sender_chain_key->iteration = chain_key_->iteration;
    pb.sender_chain_key->seed = oriel_proto::SharedBytes(chain_key_->key.data(), 32);
  }
  // Tracked apart from the key bytes, so a signing-key entry that was present but empty is written
  // back as present.
  if (has_signing_key_) {
    pb.sender_signing_key.emplace();
    if (signing_public_) pb.sender_signing_key->public_key = oriel_proto::SharedBytes(*signing_public_);
    if (signing_private_) {
      pb.sender_signing_key->private_key = oriel_proto::SharedBytes(*signing_private_);
    }
  }
  pb.sender_message_keys.reserve(message_keys_->size());
  for (const auto& key : *message_keys_) {
    auto& entry = pb.sender_message_keys.emplace_back();
    entry.iteration = key.iteration;
    entry.seed = oriel_proto::SharedBytes(key.seed.data(), 32);
  }
  return pb;
}

std::expected<PrivateKey, InvalidSenderKeySessionError> SenderKeyState::signing_key_private()
    const {
  if (!private_cell_->value) {
    // All error returns come before call_once, because the lambda has no way to report one.
    if (!has_signing_key_) return std::unexpected(InvalidSenderKeySessionError{"missing signing key"});
    if (!signing_private_) {
      return std::unexpected(InvalidSenderKeySessionError{"missing private key bytes"});
    }
    if (signing_private_->size() != 32) {
      return std::unexpected(InvalidSenderKeySessionError{"invalid private signing key"});
    }
    std::call_once(private_cell_->once, [&] {
      auto key = PrivateKey::deserialize(*signing_private_);
      key->get_edwards_cache();
      private_cell_->value = std::move(*key);
    });
  }
  return *private_cell_->value;
}

std::expected<PreparedVerifyingKey, InvalidSenderKeySessionError>
SenderKeyState::signing_key_verifier() const {
  if (!verifier_cell_->value) {
    if (!has_signing_key_) return std::unexpected(InvalidSenderKeySessionError{"missing signing key"});
    if (!signing_public_) {
      return std::unexpected(InvalidSenderKeySessionError{"missing public key bytes"});
    }
    if (!valid_public_bytes(signing_public_)) {
      return std::unexpected(InvalidSenderKeySessionError{"invalid public signing key"});
    }
    // Parses the key once and reuses it for later messages. The copy starts at offset 1 to leave
    // out the type byte, within the 33 bytes checked above.
    std::call_once(verifier_cell_->once, [&] {
      crypto::Key32 raw;
      std::memcpy(raw.data(), signing_public_->data() + 1, 32);
      verifier_cell_->value.emplace(PublicKey(raw));
    });
  }
  return *verifier_cell_->value;
}

// Moves the chain to target_iteration without saving message keys, so the iterations passed over
// can no longer be derived from it. A target at or behind the current position changes nothing,
// and a state without a chain key succeeds untouched.
ProtocolResult<void> SenderKeyState::fast_forward_sender_chain(std::uint32_t target_iteration) {
  if (!chain_key_) return {};
  const std::uint32_t current = chain_key_->iteration;
  const std::uint32_t gap = target_iteration > current ? target_iteration - current : 0;
  // Limits the HMAC loop below, so a corrupt reservation cannot cause billions of steps.
  if (gap > kMaxFastForwardIterations) {
    return std::unexpected(SignalProtocolError::invalid_state(
        "fast_forward_sender_chain", "reserved sender-key iteration implausibly far ahead"));
  }
  for (std::uint32_t i = 0; i < gap; ++i) chain_key_->key = hmac_byte(chain_key_->key, 0x02);
  chain_key_->iteration = current + gap;
  return {};
}

// Copy-on-write access: the list may be shared with other copies of this state, and is cloned
// before the first change. Changes to an existing state have to go through here, or they would
// show up in those copies too.
std::vector<StoredMessageKey>& SenderKeyState::message_keys_mut() {
  if (message_keys_.use_count() > 1) {
    message_keys_ = std::make_shared<std::vector<StoredMessageKey>>(*message_keys_);
  }
  return *message_keys_;
}

std::optional<SenderMessageKey> SenderKeyState::remove_sender_message_key(
    std::uint32_t iteration) {
  const auto& keys = *message_keys_;
  const auto found = std::find_if(keys.begin(), keys.end(),
                                  [&](const StoredMessageKey& k) { return k.iteration == iteration; });
  if (found == keys.end()) return std::nullopt;
  // An index is kept because message_keys_mut may switch to a cloned vector, to which the iterator
  // does not belong. Searching first also avoids a clone when the key is absent.
  const std::size_t at = static_cast<std::size_t>(found - keys.begin());
  auto& list = message_keys_mut();
  const crypto::Key32 seed = list[at].seed;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  return SenderMessageKey::create(iteration, seed);
}

void SenderKeyState::add_sender_message_key(const StoredMessageKey& key) {
  auto& list = message_keys_mut();
  const std::size_t before = list.size();
  list.push_back(key);
  // Trimming in batches avoids shifting the vector on every insert. When 2050 keys are present,
  // the new one makes 2051, and the 51 oldest entries are erased to leave 2000.
  if (before >= kMaxSkippedBeforeTrim) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kSkippedKept));
  }
}

// --- SenderKeyRecord ---------------------------------------------------------------------

ProtocolResult<void> SenderKeyRecord::add_sender_key_state(
    std::uint8_t /*message_version*/, std::uint32_t chain_id, std::uint32_t iteration,
    crypto::ByteView chain_key, const PublicKey& signing_public_key,
    const std::optional<PrivateKey>& signing_private_key) {
  // Looks for a state with the same chain ID and the same public key. If there is one it is kept
  // and moved to the front, and the chain_key and iteration arguments are ignored, so a repeated
  // distribution message cannot rewind the chain.
  const auto wanted = signing_public_key.serialize();
  std::optional<SenderKeyState> existing;
  for (auto it = states_.begin(); it != states_.end(); ++it) {
    const auto& bytes = it->signing_public_bytes();
    if (it->chain_id_or_zero() == chain_id && valid_public_bytes(bytes) &&
        std::equal(wanted.begin(), wanted.end(), bytes->begin())) {
      existing = std::move(*it);
      states_.erase(it);
      // The erase invalidates the iterator, so the loop has to end here.
      break;
    }
  }
  // The match has already been taken out, so whatever is removed now shares the chain ID but has
  // another public key. This keeps lookups by chain ID unambiguous.
  if (remove_states_with_chain_id(chain_id) > 0) {
    ::oriel_signal::detail::logger("oriel_signal::protocol::sender_keys")
        ->warn("Removed a matching chain_id ({}) found with a different public key", chain_id);
  }
  if (!existing) {
    auto created = SenderKeyState::create(chain_id, iteration, chain_key, signing_public_key,
                                          signing_private_key);
    // States with this chain ID may already be gone at this point, so callers must drop the record
    // on error and not store it.
    if (!created) return std::unexpected(created.error());
    existing = std::move(*created);
  }
  while (states_.size() >= kMaxSenderKeyStates) states_.pop_back();
  // The front state is the one used for sending, and the loop above made room by evicting from the
  // back.
  states_.push_front(std::move(*existing));
  // A reservation refers to the front state's chain, which may just have changed, so it is cleared
  // until reserve_after sets a new one.
  reserved_iteration_ = 0;
  return {};
}

std::expected<SenderKeyState*, InvalidSenderKeySessionError>
SenderKeyRecord::sender_key_state_mut() {
  if (states_.empty()) return std::unexpected(InvalidSenderKeySessionError{"empty sender key state"});
  return &states_.front();
}

// Searches from the front, so the most recently added state wins. The pointer refers into states_
// and must not be used after the list changes.
SenderKeyState* SenderKeyRecord::sender_key_state_for_chain_id(std::uint32_t chain_id) {
  for (auto& state : states_) {
    if (state.chain_id_or_zero() == chain_id) return &state;
  }
  return nullptr;
}

std::vector<std::uint32_t> SenderKeyRecord::chain_ids_for_logging() const {
  std::vector<std::uint32_t> ids;
  for (const auto& state : states_) ids.push_back(state.chain_id_or_zero());
  return ids;
}

std::size_t SenderKeyRecord::remove_states_with_chain_id(std::uint32_t chain_id) {
  const std::size_t before = states_.size();
  std::erase_if(states_, [&](const SenderKeyState& s) { return s.chain_id_or_zero() == chain_id; });
  return before - states_.size();
}

// Reserves iterations in blocks so that the number does not change with each message. Using
// iteration 0 reserves up to 64, iterations 1 to 63 return early, and 64 raises it to 128.
void SenderKeyRecord::reserve_after(std::uint32_t used_iteration) {
  if (used_iteration < reserved_iteration_) return;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Saturates near the top of the range, where adding 64 would wrap to a small number and undo the
  // reservation.
  reserved_iteration_ = used_iteration > kMax - 64 ? kMax : used_iteration + 64;
  pre_wire_pending_ = true;
}

crypto::Bytes SenderKeyRecord::serialize_for_store(
    const std::optional<local_field::StoreIncarnation>& store_incarnation) const {
  oriel_proto::SenderKeyRecordStructure pb;
  pb.sender_key_states.reserve(states_.size());
  for (const auto& state : states_) pb.sender_key_states.push_back(state.to_protobuf());
  crypto::Bytes out = oriel_proto::encode(pb);
  // Zero means no reservation, and in that case the incarnation is left out as well.
  if (reserved_iteration_ != 0) {
    local_field::encode_reservation(out, local_field::kReservationField, reserved_iteration_,
                                    store_incarnation);
  }
  return out;
}

// Reads the bytes twice, once as the protobuf record and once for the local fields, and fails if
// either pass does. A stored seed that is not 32 bytes rejects the whole record.
ProtocolResult<SenderKeyRecord> SenderKeyRecord::deserialize_for_store(
    crypto::ByteView bytes,
    const std::optional<local_field::StoreIncarnation>& expected_store_incarnation) {
  const auto bad = [] { return std::unexpected(SignalProtocolError::invalid_protobuf_encoding()); };
  auto pb = oriel_proto::decode<oriel_proto::SenderKeyRecordStructure>(bytes);
  if (!pb) return bad();
  SenderKeyRecord record;
  // States beyond the limit are dropped from the back without being checked, which keeps the
  // newest ones.
  const std::size_t taken = std::min<std::size_t>(pb->sender_key_states.size(), kMaxSenderKeyStates);
  for (std::size_t i = 0; i < taken; ++i) {
    const auto& state = pb->sender_key_states[i];
    if (state.sender_chain_key && !key32(state.sender_chain_key->seed)) return bad();
    for (const auto& key : state.sender_message_keys) {
      if (!key32(key.seed)) return bad();
    }
    record.states_.push_back(SenderKeyState::from_protobuf(state));
  }
  const auto local = local_field::decode_local_record_fields(bytes, local_field::kReservationField);
  if (!local) return bad();
  record.reserved_iteration_ = local->reserved;
  if (record.reserved_iteration_ != 0 && !record.states_.empty()) {
    // Equal incarnations mean the record was written in the same run, so its chain position is
    // taken as current. If either is missing or they differ, the position may be stale: a chain
    // stored at 10 with a reservation of 64 resumes at 64, and 10 to 63 are never reused.
    const bool same_run = expected_store_incarnation && local->incarnation &&
                          *expected_store_incarnation == *local->incarnation;
    if (!same_run) {
      auto forwarded = record.states_.front().fast_forward_sender_chain(record.reserved_iteration_);
      if (!forwarded) return std::unexpected(forwarded.error());
    }
  }
  return record;
}

SenderKeyName SenderKeyName::from_parts(std::string_view group_id, std::string_view sender_id) {
  SenderKeyName name;
  name.text_.reserve(group_id.size() + 1 + sender_id.size());
  name.text_.append(group_id);
  // Remembering the separator's position keeps the two parts distinct even if the group ID itself
  // contains a colon. For "ab" and "c" the text is "ab:c" and colon_ is 2.
  name.colon_ = name.text_.size();
  name.text_.push_back(':');
  name.text_.append(sender_id);
  return name;
}

}  // namespace oriel_signal::protocol
