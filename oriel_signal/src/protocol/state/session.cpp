/*
 * Holds the state of encrypted sessions and the record that groups one current session with its
 * archived ones. SessionState wraps a protobuf structure and checks fields as they are read, so
 * malformed stored data turns into an InvalidSessionError at the getter. SessionRecord moves
 * states between the current slot and a newest-first archive list, which copies of the record may
 * share until one of them changes it. A reserved sender index travels with the record: sender
 * chains are advanced to it when a state is promoted or a stored record is loaded under another
 * incarnation, so that indices below it are not used again.
 */
#include "oriel_signal/protocol/state/session.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../body_scan.hpp"
#include "log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::protocol::state {
namespace {

using ratchet::keys::ChainKey;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger =
      ::oriel_signal::detail::logger("oriel_signal::protocol::state::session");
  return logger;
}

// Gives the 33-byte form with the leading type byte, which is the form loose_key and
// find_receiver_chain expect in stored fields.
crypto::Bytes serialized(const PublicKey& key) {
  const auto bytes = key.serialize();
  return crypto::Bytes(bytes.begin(), bytes.end());
}

// At least 33 bytes starting with 0x05; later bytes are ignored.
std::optional<PublicKey> loose_key(const std::optional<crypto::Bytes>& bytes) {
  if (!bytes || bytes->size() < 33 || (*bytes)[0] != 0x05) return std::nullopt;
  crypto::Key32 raw;
  // Offset 1 skips the type byte. The size test above guarantees that 32 bytes follow it.
  std::memcpy(raw.data(), bytes->data() + 1, 32);
  return PublicKey(raw);
}

oriel_proto::SessionStructure::Chain::ChainKey chain_key_pb(const ChainKey& key) {
  oriel_proto::SessionStructure::Chain::ChainKey pb;
  pb.index = key.index;
  pb.key = oriel_proto::SharedBytes(key.key.data(), key.key.size());
  return pb;
}

// A missing version and a stored 0 both read as 2, so session_version() and
// promote_matching_session agree on such sessions.
std::uint32_t version_of(const oriel_proto::SessionStructure& pb) {
  return pb.version && *pb.version != 0 ? *pb.version : 2;
}

}  // namespace

// --- SessionState ------------------------------------------------------------------------

SessionState SessionState::create(std::uint8_t version, const PublicKey& local_identity,
                                  const PublicKey& remote_identity, const crypto::Key32& root_key,
                                  const PublicKey& alice_base_key) {
  // The new state has no sender or receiver chain yet. Until set_sender_chain runs,
  // get_sender_chain_key and sender_ratchet_key return a "missing sender chain" error.
  oriel_proto::SessionStructure pb;
  pb.version = version;
  pb.local_identity_key = serialized(local_identity);
  pb.remote_identity_key = serialized(remote_identity);
  pb.root_key = crypto::Bytes(root_key.begin(), root_key.end());
  pb.previous_counter = 0;
  pb.remote_registration_id = 0;
  pb.local_registration_id = 0;
  pb.alice_base_key = serialized(alice_base_key);
  return SessionState(std::move(pb));
}

std::uint32_t SessionState::session_version() const { return version_of(pb_); }

SessionResult<PublicKey> SessionState::local_identity_key() const {
  if (auto key = loose_key(pb_.local_identity_key)) return *key;
  return std::unexpected(InvalidSessionError{"invalid local identity key"});
}

// An absent or empty field is a valid answer, returned as an empty optional. Only a field that has
// bytes but no usable key is an error.
SessionResult<std::optional<PublicKey>> SessionState::remote_identity_key() const {
  if (!pb_.remote_identity_key || pb_.remote_identity_key->empty()) {
    return std::optional<PublicKey>{};
  }
  if (auto key = loose_key(pb_.remote_identity_key)) return std::optional<PublicKey>(*key);
  return std::unexpected(InvalidSessionError{"invalid remote identity key"});
}

// Without a remote identity the answer is false and the local key is not read, so a bad local key
// is reported only once there is a remote key to compare.
SessionResult<bool> SessionState::session_with_self() const {
  auto remote = remote_identity_key();
  if (!remote) return std::unexpected(remote.error());
  if (!*remote) return false;
  auto local = local_identity_key();
  if (!local) return std::unexpected(local.error());
  return *local == **remote;
}

SessionResult<PublicKey> SessionState::sender_ratchet_key() const {
  if (!pb_.sender_chain) return std::unexpected(InvalidSessionError{"missing sender chain"});
  if (!pb_.sender_chain->sender_ratchet_key) {
    return std::unexpected(InvalidSessionError{"missing sender ratchet key"});
  }
  if (auto key = loose_key(pb_.sender_chain->sender_ratchet_key)) return *key;
  return std::unexpected(InvalidSessionError{"invalid sender chain ratchet key"});
}

// Each missing or malformed part has its own error text. The 32-byte size test must come before
// the memcpy, which copies a fixed 32 bytes out of stored data.
SessionResult<ChainKey> SessionState::get_sender_chain_key() const {
  if (!pb_.sender_chain) return std::unexpected(InvalidSessionError{"missing sender chain"});
  const auto& chain_key = pb_.sender_chain->chain_key;
  if (!chain_key) return std::unexpected(InvalidSessionError{"missing sender chain key"});
  if (!chain_key->key) return std::unexpected(InvalidSessionError{"missing sender chain key bytes"});
  if (chain_key->key->size() != 32) {
    return std::unexpected(InvalidSessionError{"invalid sender chain key"});
  }
  if (!chain_key->index) {
    return std::unexpected(InvalidSessionError{"missing sender chain key index"});
  }
  ChainKey key;
  std::memcpy(key.key.data(), chain_key->key->data(), 32);
  key.index = *chain_key->index;
  return key;
}

// Replaces the whole sender chain, ratchet key pair included. To move along the existing chain use
// set_sender_chain_key, which leaves the ratchet keys in place.
void SessionState::set_sender_chain(const KeyPair& sender, const ChainKey& next) {
  oriel_proto::SessionStructure::Chain chain;
  chain.sender_ratchet_key = serialized(sender.public_key);
  const auto& private_bytes = sender.private_key.serialize();
  chain.sender_ratchet_private_key = crypto::Bytes(private_bytes.begin(), private_bytes.end());
  chain.chain_key = chain_key_pb(next);
  pb_.sender_chain = std::move(chain);
}

SessionResult<void> SessionState::set_sender_chain_key(const ChainKey& next) {
  if (!pb_.sender_chain) return std::unexpected(InvalidSessionError{"missing sender chain"});
  pb_.sender_chain->chain_key = chain_key_pb(next);
  return {};
}

// Appends the chain at the back, so the oldest chains sit at the front and are trimmed first. The
// private key field is set but empty, since only the peer's public ratchet key is known here. The
// sender is not searched for first, so adding the same key twice makes two chains, and lookups
// find the older one.
void SessionState::add_receiver_chain(const PublicKey& sender, const ChainKey& chain_key) {
  oriel_proto::SessionStructure::Chain chain;
  chain.sender_ratchet_key = serialized(sender);
  chain.sender_ratchet_private_key = crypto::Bytes();
  chain.chain_key = chain_key_pb(chain_key);
  const std::size_t before = pb_.receiver_chains.size();
  pb_.receiver_chains.push_back(std::move(chain));
  // The count is taken before the push. With fewer than kMaxReceiverChains chains the new one
  // still fits; at exactly the limit the list is one over and the erase below drops one chain from
  // the front.
  if (before < kMaxReceiverChains) return;
  // The level is tested first so that the key lookup and hex text are built only when the line
  // will be written.
  if (log()->should_log(spdlog::level::debug)) {
    auto own = sender_ratchet_key();
    const std::string base = own ? oriel_core::text::hex_lower(own->public_key_bytes())
                                 : "<error: " + std::string(own.error().text) + ">";
    log()->debug("Trimming excessive receiver_chain for session with base key {}, chain count: {}",
                 base, pb_.receiver_chains.size());
  }
  // Keeps the last kMaxReceiverChains entries, so a list that was already well over the limit is
  // also cut back in one go.
  pb_.receiver_chains.erase(pb_.receiver_chains.begin(),
                            pb_.receiver_chains.end() - kMaxReceiverChains);
}

// Marks the session as not yet acknowledged by storing what a pre-key message needs to carry. The
// signed pre-key id is held as a signed 32-bit value, and unacknowledged_pre_key_message_items
// casts it back, so ids above 2^31 - 1 survive the round trip.
void SessionState::set_unacknowledged_pre_key_message(std::optional<std::uint32_t> pre_key_id,
                                                      std::uint32_t signed_pre_key_id,
                                                      const PublicKey& base_key) {
  oriel_proto::SessionStructure::PendingPreKey pending;
  pending.pre_key_id = pre_key_id;
  pending.signed_pre_key_id = static_cast<std::int32_t>(signed_pre_key_id);
  pending.base_key = serialized(base_key);
  pb_.pending_pre_key = std::move(pending);
}

namespace {

// The receiving chain of `sender`, validating every chain visited up to the match.
SessionResult<oriel_proto::SessionStructure::Chain*> find_receiver_chain(
    oriel_proto::SessionStructure& pb, const PublicKey& sender) {
  // The result has three outcomes: an error for a malformed chain met before the match, a null
  // pointer when no chain matches, or a pointer into pb.receiver_chains. That pointer is valid
  // only until the vector is changed, so callers use it at once. Malformed chains behind the match
  // go unnoticed.
  const auto wanted = sender.serialize();
  for (auto& chain : pb.receiver_chains) {
    if (!chain.sender_ratchet_key) {
      return std::unexpected(InvalidSessionError{"missing receiver chain ratchet key"});
    }
    const auto& key = *chain.sender_ratchet_key;
    if (key.size() != 33 || key[0] != 0x05) {
      return std::unexpected(InvalidSessionError{"invalid receiver chain ratchet key"});
    }
    if (crypto::constant_time_eq(key, wanted)) return &chain;
  }
  return static_cast<oriel_proto::SessionStructure::Chain*>(nullptr);
}

}  // namespace

SessionResult<std::optional<SessionState::ReceiverChain>> SessionState::receiver_chain_state(
    const PublicKey& sender) const {
  // The const_cast lets this const getter share the lookup. The chain is only read here, and it is
  // bound to a const reference below.
  auto found = find_receiver_chain(const_cast<oriel_proto::SessionStructure&>(pb_), sender);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<ReceiverChain>{};
  const auto& chain = **found;
  if (!chain.chain_key) return std::unexpected(InvalidSessionError{"missing receiver chain key"});
  if (!chain.chain_key->index) {
    return std::unexpected(InvalidSessionError{"missing receiver chain key index"});
  }
  ReceiverChain state;
  state.chain_key.index = *chain.chain_key->index;
  // An index without key bytes means a closed chain: the index is still returned, but closed is
  // set and chain_key.key carries no stored key. Callers must test closed before deriving from it.
  // Key bytes that are present but not 32 long are an error instead.
  if (!chain.chain_key->key) {
    state.closed = true;
    return std::optional<ReceiverChain>(state);
  }
  if (chain.chain_key->key->size() != 32) {
    return std::unexpected(InvalidSessionError{"invalid receiver chain key"});
  }
  std::memcpy(state.chain_key.key.data(), chain.chain_key->key->data(), 32);
  return std::optional<ReceiverChain>(state);
}

// A chain that does not exist is a caller mistake and throws, while malformed stored data comes
// back as an error. Check with receiver_chain_state, or call add_receiver_chain, before this.
SessionResult<void> SessionState::set_receiver_chain_key(const PublicKey& sender,
                                                         const ChainKey& chain_key) {
  auto found = find_receiver_chain(pb_, sender);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    throw std::logic_error("called set_receiver_chain_key for a non-existent chain");
  }
  (*found)->chain_key = chain_key_pb(chain_key);
  return {};
}

// Takes the stored key for a counter out of the chain, so asking for the same counter again yields
// an empty optional. An entry without an index fails the search if it comes before the match. No
// chain and no such counter both give an empty optional, not an error.
SessionResult<std::optional<ratchet::keys::StoredMessageKey>> SessionState::get_message_keys(
    const PublicKey& sender, std::uint32_t counter) {
  auto found = find_receiver_chain(pb_, sender);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<ratchet::keys::StoredMessageKey>{};
  auto& keys = (*found)->message_keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].index) return std::unexpected(InvalidSessionError{"missing message key index"});
    if (*keys[i].index != counter) continue;
    ratchet::keys::StoredMessageKey taken = std::move(keys[i]);
    // The last entry fills the gap, which avoids shifting the list but gives up its order. The
    // test prevents moving the last element onto itself.
    if (i + 1 != keys.size()) keys[i] = std::move(keys.back());
    keys.pop_back();
    const auto sized = [](const std::optional<oriel_proto::SharedBytes>& b, std::size_t n) {
      return b && b->size() == n;
    };
    // The sizes are checked after removal, so an entry with a wrong format is reported once and is
    // already gone from the chain.
    if (!sized(taken.cipher_key, 32) || !sized(taken.mac_key, 32) || !sized(taken.iv, 16)) {
      return std::unexpected(InvalidSessionError{"invalid message key format"});
    }
    return std::optional<ratchet::keys::StoredMessageKey>(std::move(taken));
  }
  return std::optional<ratchet::keys::StoredMessageKey>{};
}

// Stores a skipped message key, trimming the list first when it has grown past 2050 entries.
// Trimming in batches saves a selection pass on each insert: at 2051 entries 51 are removed, 2000
// stay, and the new key makes 2001.
SessionResult<void> SessionState::set_message_keys(const PublicKey& sender,
                                                   const ratchet::keys::MessageKeyGenerator& keys) {
  auto found = find_receiver_chain(pb_, sender);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) throw std::logic_error("called set_message_keys for a non-existent chain");
  auto& list = (*found)->message_keys;
  constexpr std::size_t kTrimAbove = 2050, kKept = 2000;
  if (list.size() > kTrimAbove) {
    // Keep the entries above the (n - 2001)-th smallest index.
    std::vector<std::uint32_t> indices;
    indices.reserve(list.size());
    for (const auto& k : list) indices.push_back(k.index.value_or(0));
    // For 2051 entries cut is 50, so nth_element puts the 51st smallest index at position 50 and
    // that becomes the pivot. An entry without an index counts as 0 and therefore goes among the
    // lowest.
    const std::size_t cut = list.size() - kKept - 1;
    std::nth_element(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(cut),
                     indices.end());
    const std::uint32_t pivot = indices[cut];
    const std::size_t to_remove = list.size() - kKept;
    std::size_t k = 0, removed = 0;
    // The removed limit matters when several entries share the pivot index: without it all of them
    // would go and fewer than 2000 would remain.
    while (k < list.size() && removed < to_remove) {
      if (list[k].index.value_or(0) > pivot) {
        ++k;
        continue;
      }
      // The last entry takes the place of the removed one, and k stays put because that entry has
      // not been compared with the pivot yet.
      if (k + 1 != list.size()) list[k] = std::move(list.back());
      list.pop_back();
      ++removed;
    }
  }
  list.push_back(keys.into_pb());
  return {};
}

// An empty optional means there is no pending pre-key. Once a pending entry exists its base key
// must parse, while a missing signed pre-key id reads as 0.
SessionResult<std::optional<SessionState::PendingPreKeyItems>>
SessionState::unacknowledged_pre_key_message_items() const {
  if (!pb_.pending_pre_key) return std::optional<PendingPreKeyItems>{};
  const auto& pending = *pb_.pending_pre_key;
  if (!pending.base_key) return std::unexpected(InvalidSessionError{"missing base key"});
  auto base = loose_key(pending.base_key);
  if (!base) return std::unexpected(InvalidSessionError{"invalid pending PreKey message base key"});
  return std::optional<PendingPreKeyItems>(PendingPreKeyItems{
      pending.pre_key_id, static_cast<std::uint32_t>(pending.signed_pre_key_id.value_or(0)),
      *base});
}

// Advances the sender chain to the target index without keeping the keys it passes over. A missing
// or incomplete chain, or one already at or beyond the target, is left unchanged and counts as
// success, so the chain never moves backwards. From index 5 to target 8 the loop runs three HMAC
// steps and stores index 8.
std::expected<void, SignalProtocolError> SessionState::fast_forward_sender_chain(
    std::uint32_t target) {
  if (!pb_.sender_chain || !pb_.sender_chain->chain_key) return {};
  const auto& stored = *pb_.sender_chain->chain_key;
  if (!stored.key || stored.key->size() != 32 || !stored.index) return {};
  const std::uint32_t current = *stored.index;
  const std::uint32_t gap = target > current ? target - current : 0;
  // Each step costs one HMAC, so the limit bounds the work a damaged reservation can cause. It is
  // tested before the chain is touched.
  if (gap > kMaxSenderFastForward) {
    return std::unexpected(SignalProtocolError::invalid_session_structure(
        "reserved sender chain index implausibly far ahead"));
  }
  if (gap == 0) return {};
  ChainKey key;
  std::memcpy(key.key.data(), stored.key->data(), 32);
  const std::uint8_t seed = 0x02;
  for (std::uint32_t i = 0; i < gap; ++i) {
    // Each new chain key is the HMAC of the single byte 0x02 under the previous one. The step is
    // one-way, so the old index cannot be reached again from the stored key.
    key.key = crypto::provider().hmac_sha256(key.key, crypto::ByteView(&seed, 1));
  }
  key.index = target;
  if (auto set = set_sender_chain_key(key); !set) {
    return std::unexpected(SignalProtocolError::from(set.error()));
  }
  return {};
}

// Used where a failure cannot be returned. Dropping the sender chain stops further sending at
// indices that may be reserved, and the receiver chains stay so that incoming messages can still
// be read.
void SessionState::fast_forward_sender_chain_or_drop(std::uint32_t target) {
  auto result = fast_forward_sender_chain(target);
  if (result) return;
  log()->error("dropping unusable sender chain: {}", result.error().message());
  pb_.sender_chain.reset();
}

// --- SessionRecord -----------------------------------------------------------------------

std::vector<oriel_proto::SessionStructure>& SessionRecord::previous_mut() {
  // Copy on write: record copies may share this vector, so it is cloned before a change if anyone
  // else holds it. Code that alters the archive must go through here, and references taken from
  // *previous_ earlier may then point at the old vector.
  if (previous_.use_count() > 1) {
    previous_ = std::make_shared<std::vector<oriel_proto::SessionStructure>>(*previous_);
  }
  return *previous_;
}

// Moves the current state to the front of the archive, so the list runs from newest to oldest and
// a full list loses its last entry. The pending pre-key is cleared on the archived copy. Returns
// false and changes nothing when there is no current state.
bool SessionRecord::archive_current_state_inner() {
  if (!current_) return false;
  oriel_proto::SessionStructure archived = current_->structure();
  current_.reset();
  auto& list = previous_mut();
  if (list.size() >= kArchivedSessionsMax) list.pop_back();
  archived.pending_pre_key.reset();
  list.insert(list.begin(), std::move(archived));
  return true;
}

// The reservation stays in force, so the state coming in is advanced to it before it becomes
// current.
void SessionRecord::promote_state(SessionState state) {
  archive_current_state_inner();
  if (reserved_ != 0) state.fast_forward_sender_chain_or_drop(reserved_);
  current_ = std::move(state);
}

// A fresh session starts its own sender chain, so the reservation is reset to 0. The outgoing
// state must be advanced before that and before it is archived: afterwards the number is lost, and
// promoting that state again could reuse reserved indices.
void SessionRecord::promote_fresh_state(SessionState state) {
  if (reserved_ != 0 && current_) current_->fast_forward_sender_chain_or_drop(reserved_);
  archive_current_state_inner();
  current_ = std::move(state);
  reserved_ = 0;
}

// Makes the session with this version and base key current, and returns false with the record
// unchanged if there is none. The current session is tried first, so a repeated call does not
// reshuffle the archive. A session without a base key compares as empty bytes.
bool SessionRecord::promote_matching_session(std::uint32_t version,
                                             crypto::ByteView alice_base_key) {
  const auto matches = [&](const oriel_proto::SessionStructure& pb) {
    if (version_of(pb) != version) return false;
    const crypto::ByteView base =
        pb.alice_base_key ? crypto::ByteView(*pb.alice_base_key) : crypto::ByteView();
    return crypto::constant_time_eq(base, alice_base_key);
  };
  if (current_ && matches(current_->structure())) return true;
  for (std::size_t i = 0; i < previous_->size(); ++i) {
    if (matches((*previous_)[i])) {
      // Taking the state out before promote_state matters, because promotion inserts the old
      // current session at the front and shifts every index. The loop ends here for the same
      // reason.
      promote_state(*take_previous_session(i));
      return true;
    }
  }
  return false;
}

std::optional<SessionState> SessionRecord::take_previous_session(std::size_t index) {
  // Checked before previous_mut, so a bad index does not force a copy of a shared list.
  if (index >= previous_->size()) return std::nullopt;
  auto& list = previous_mut();
  SessionState state(std::move(list[index]));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  return state;
}

// Puts back a state from take_previous_session at its old place. The index is clamped: with 2
// entries left, index 5 appends at the end. The archive limit is not applied here.
void SessionRecord::restore_previous_session(std::size_t index, SessionState state) {
  auto& list = previous_mut();
  index = std::min(index, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(state).into_structure());
}

// Having no current session is an error, whereas a current session without a base key gives empty
// bytes.
std::expected<crypto::Bytes, SignalProtocolError> SessionRecord::alice_base_key() const {
  if (!current_) {
    return std::unexpected(SignalProtocolError::invalid_state("alice_base_key", "No current session"));
  }
  return current_->structure().alice_base_key.value_or(crypto::Bytes());
}

std::expected<std::uint32_t, SignalProtocolError> SessionRecord::remote_registration_id() const {
  if (!current_) {
    return std::unexpected(
        SignalProtocolError::invalid_state("remote_registration_id", "No current session"));
  }
  return current_->structure().remote_registration_id.value_or(0);
}

// Works in two passes: the first measures each session, the second writes it with the recorded
// length, so that the buffer is reserved once. Both passes must visit the sessions in the same
// order, current first and then the archive, because sizes is read back by position.
void SessionRecord::serialize_into_for_store(
    crypto::Bytes& out, const std::optional<local_field::StoreIncarnation>& incarnation) const {
  std::size_t total = 0;
  std::vector<std::size_t> sizes;
  sizes.reserve(previous_->size() + 1);
  const auto measure = [&](const oriel_proto::SessionStructure& pb) {
    const std::size_t n = oriel_proto::encoded_len(pb);
    sizes.push_back(n);
    // One tag byte, the length varint and the body. A 300-byte session takes 1 + 2 + 300 = 303
    // bytes.
    total += 1 + detail::varint_len(n) + n;
  };
  if (current_) measure(current_->structure());
  for (const auto& pb : *previous_) measure(pb);
  if (reserved_ != 0) total += 2 + detail::varint_len(reserved_) + (incarnation ? 19 : 0);
  out.clear();
  out.reserve(total);
  std::size_t k = 0;
  const auto write = [&](std::uint8_t tag, const oriel_proto::SessionStructure& pb) {
    out.push_back(tag);
    detail::put_varint(out, sizes[k++]);
    oriel_proto::encode_into(pb, out);
  };
  // Tag 0x0A is field 1 and 0x12 is field 2, both length-delimited. The archive is written as a
  // repeated field, so its newest-first order is kept.
  if (current_) write(0x0A, current_->structure());
  for (const auto& pb : *previous_) write(0x12, pb);
  if (reserved_ != 0) {
    local_field::encode_reservation(out, local_field::kReservationField, reserved_, incarnation);
  }
}

// Rebuilds a record from stored bytes, with the archive limited to kArchivedSessionsMax entries.
// Any failure rejects the whole record.
std::expected<SessionRecord, SignalProtocolError> SessionRecord::deserialize_for_store(
    crypto::ByteView bytes, const std::optional<local_field::StoreIncarnation>& incarnation) {
  const auto fail = [](std::string_view text) {
    return std::unexpected(SignalProtocolError::invalid_session_structure(text));
  };
  auto view = oriel_proto::RecordStructureView::decode_view(bytes);
  if (!view) return fail("failed to decode session record protobuf");
  SessionRecord record;
  *record.previous_ = oriel_proto::codec::previous_sessions_to_owned(*view, kArchivedSessionsMax);
  const auto local = local_field::decode_local_record_fields(bytes, local_field::kReservationField);
  if (!local) return fail("invalid local session metadata");
  if (view->current_session) {
    record.current_ = SessionState(view->current_session->to_owned_message());
  }
  record.reserved_ = local->reserved;
  if (record.reserved_ != 0 && record.current_) {
    // The same incarnation on both sides means the reservation is still that of the running store,
    // so the chain index is taken as stored. If either is missing or they differ, the indices up
    // to the reservation may have been used without being saved, and the chain skips ahead. For a
    // stored index of 10 and a reservation of 50, sending resumes at 50.
    const bool same_run = incarnation && local->incarnation && *incarnation == *local->incarnation;
    if (!same_run) {
      auto forwarded = record.current_->fast_forward_sender_chain(record.reserved_);
      // Here an implausible gap fails the load, unlike promotion, which drops the sender chain and
      // carries on.
      if (!forwarded) return std::unexpected(forwarded.error());
    }
  }
  return record;
}

}  // namespace oriel_signal::protocol::state
