#include "oriel/signal_store/adapters.hpp"

#include <sodium.h>
#include <spdlog/logger.h>

#include "signal_store/record_helpers.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_core/time.hpp"
#include "oriel_proto/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::signal_store {

namespace {

using oriel_signal::SignalProtocolError;

constexpr std::string_view kBackend = "backend";
constexpr std::string_view kGetIdentity = "get_identity";

BoxedError box_store(store::StoreError e) { return std::make_shared<const store::StoreError>(std::move(e)); }

SignalProtocolError backend(std::string_view op, BoxedError e) { return SignalProtocolError::backend_error(op, std::move(e)); }

// No bytes: no identity; exactly 32: the key; otherwise BadKeyLength with the length.
Result<std::optional<oriel_signal::PublicKey>> identity_of(const std::shared_ptr<const std::vector<std::uint8_t>>& b) {
  if (!b) return std::optional<oriel_signal::PublicKey>{};
  auto key = oriel_signal::PublicKey::from_key_bytes(*b);
  if (!key) return std::unexpected(SignalProtocolError::bad_key_length(oriel_signal::KeyType::Djb, b->size()));
  return std::optional<oriel_signal::PublicKey>(*key);
}

// Whether `identity` replaces a different stored key (constant-time comparison).
bool differs(const std::shared_ptr<const std::vector<std::uint8_t>>& stored, const oriel_signal::PublicKey& identity) {
  if (!stored) return false;
  return sodium_memcmp(stored->data(), identity.public_key_bytes().data(), 32) != 0;
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = oriel_core::log::logger("oriel::signal_store");
  return logger;
}

}  // namespace

// ---- device-backed stores ----

namespace device_store {

boost::asio::awaitable<CacheResult<std::optional<oriel_proto::PreKeyRecordStructure>>> load_prekey(
    DeviceRwLockWrapper device, std::uint32_t id) {
  auto g = co_await device.read();
  auto stored = co_await g->backend->load_prekey(id);
  if (!stored) co_return std::unexpected(box_store(std::move(stored.error())));
  if (!*stored) co_return std::optional<oriel_proto::PreKeyRecordStructure>{};
  auto decoded = oriel_proto::decode<oriel_proto::PreKeyRecordStructure>(std::span<const std::uint8_t>(**stored));
  // A row decoding without both keys is an older form too: the bare private key.
  if (decoded && decoded->public_key && decoded->private_key) co_return std::move(*decoded);
  auto private_key = oriel_signal::PrivateKey::deserialize(**stored);
  if (!private_key) co_return std::optional<oriel_proto::PreKeyRecordStructure>{};
  const oriel_signal::KeyPair pair{private_key->public_key(), *private_key};
  co_return record_helpers::new_pre_key_record(id, pair);
}

boost::asio::awaitable<CacheResult<void>> store_prekey(DeviceRwLockWrapper device, std::uint32_t id,
                                                       oriel_proto::PreKeyRecordStructure structure, bool uploaded) {
  auto g = co_await device.read();
  auto bytes = oriel_proto::encode(structure);
  auto stored = co_await g->backend->store_prekey(id, std::move(bytes), uploaded);
  if (!stored) co_return std::unexpected(box_store(std::move(stored.error())));
  co_return CacheResult<void>{};
}

boost::asio::awaitable<CacheResult<std::optional<oriel_proto::SignedPreKeyRecordStructure>>> load_signed_prekey(
    DeviceRwLockWrapper device, std::uint32_t id) {
  auto g = co_await device.read();
  const store::Device& d = g->device;
  if (id == d.signed_pre_key_id) {
    const std::int64_t now_ms = oriel_core::time::time_provider().now_millis();
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
    co_return record_helpers::new_signed_pre_key_record(id, d.signed_pre_key, d.signed_pre_key_signature, when);
  }
  auto stored = co_await g->backend->load_signed_prekey(id);
  if (!stored) co_return std::unexpected(box_store(std::move(stored.error())));
  if (!*stored) co_return std::optional<oriel_proto::SignedPreKeyRecordStructure>{};
  auto decoded = oriel_proto::decode<oriel_proto::SignedPreKeyRecordStructure>(std::span<const std::uint8_t>(**stored));
  if (!decoded) co_return std::unexpected(box_store(store::StoreError::serialization(oriel_core::Error(decoded.error().message()))));
  co_return std::move(*decoded);
}

boost::asio::awaitable<CacheResult<bool>> contains_session(DeviceRwLockWrapper device, std::string address) {
  auto g = co_await device.read();
  auto has = co_await g->backend->has_session(std::move(address));
  if (!has) co_return std::unexpected(box_store(std::move(has.error())));
  co_return *has;
}

}  // namespace device_store

// ---- sessions ----

std::optional<bool> SessionAdapter::try_has_session(const ProtocolAddress& address) {
  switch (h_.cache->try_has_session(address)) {
    case TryAnswer::Yes:
      return true;
    case TryAnswer::No:
      return false;
    case TryAnswer::WouldBlock:
      return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<bool>> SessionAdapter::has_session(const ProtocolAddress& address) {
  if (auto answer = try_has_session(address)) co_return *answer;
  ProtocolAddress a = address;
  auto g = co_await h_.device.read();
  auto has = co_await h_.cache->has_session(a, g->backend);
  if (!has) co_return std::unexpected(backend(kBackend, has.error()));
  co_return *has;
}

boost::asio::awaitable<Result<std::optional<SessionRecord>>> SessionAdapter::load_session(const ProtocolAddress& address) {
  ProtocolAddress a = address;
  auto g = co_await h_.device.read();
  auto record = co_await h_.cache->peek_session(a, g->backend);
  if (!record) co_return std::unexpected(backend(kBackend, record.error()));
  if (!*record) co_return std::optional<SessionRecord>{};
  co_return std::optional<SessionRecord>(**record);
}

std::optional<Result<proto::SessionLoan>> SessionAdapter::try_load_session_for_update(const ProtocolAddress& address) {
  auto loan = h_.cache->try_checkout_session(address);
  if (!loan) return std::nullopt;
  if (!*loan) return Result<proto::SessionLoan>(std::unexpected(backend(kBackend, loan->error())));
  return Result<proto::SessionLoan>(proto::SessionLoan{std::move((*loan)->record), (*loan)->token, (*loan)->epoch});
}

boost::asio::awaitable<Result<proto::SessionLoan>> SessionAdapter::load_session_for_update(
    const ProtocolAddress& address) {
  ProtocolAddress a = address;
  auto g = co_await h_.device.read();
  auto loan = co_await h_.cache->checkout_session(a, g->backend);
  if (!loan) co_return std::unexpected(backend(kBackend, loan.error()));
  co_return proto::SessionLoan{std::move(loan->record), loan->token, loan->epoch};
}

void SessionAdapter::cancel_session_checkout(const ProtocolAddress& address, const proto::SessionLoan& loan) {
  if (loan.token == 0) return;
  h_.cache->cancel_session_checkout(address, loan.token, loan.epoch);
}

Result<proto::CheckoutReturn> SessionAdapter::try_store_session_from_checkout(const ProtocolAddress& address,
                                                                              SessionRecord&& record,
                                                                              const proto::SessionLoan& loan,
                                                                              bool had_record) {
  // Token 0 never reaches here: the checkout stores such records with store_session.
  auto r = h_.cache->restore_session_from_checkout(address, std::move(record), loan.token, loan.epoch, had_record);
  switch (r.outcome) {
    case CheckoutRestoreOutcome::Restored:
      return proto::CheckoutReturn{proto::CheckoutReturn::Kind::Stored, nullptr};
    case CheckoutRestoreOutcome::Rejected:
      return proto::CheckoutReturn{proto::CheckoutReturn::Kind::Refused, nullptr};
    case CheckoutRestoreOutcome::Queued:
      return proto::CheckoutReturn{proto::CheckoutReturn::Kind::Queued, std::move(r.applied)};
  }
  return proto::CheckoutReturn{proto::CheckoutReturn::Kind::Refused, nullptr};
}

boost::asio::awaitable<void> SessionAdapter::complete_session_checkout() {
  auto g = co_await h_.cache->lock_sessions();
}

boost::asio::awaitable<Result<void>> SessionAdapter::store_session(const ProtocolAddress& address,
                                                                   const SessionRecord& record) {
  auto back = h_.cache->try_put_session(address, record);
  if (!back) co_return Result<void>{};
  ProtocolAddress a = address;
  co_await h_.cache->put_session(a, std::move(*back));
  co_return Result<void>{};
}

// ---- identities ----

boost::asio::awaitable<Result<std::optional<oriel_signal::PublicKey>>> IdentityAdapter::get_identity(
    const ProtocolAddress& address) {
  if (auto cached = h_.cache->try_get_identity(address)) co_return identity_of(*cached);
  ProtocolAddress a = address;
  auto g = co_await h_.device.read();
  auto bytes = co_await h_.cache->get_identity(a, g->backend);
  if (!bytes) co_return std::unexpected(backend(kGetIdentity, bytes.error()));
  co_return identity_of(*bytes);
}

std::optional<Result<proto::IdentityChange>> IdentityAdapter::save_identity_cached(
    const ProtocolAddress& address, const oriel_signal::PublicKey& identity) {
  auto cached = h_.cache->try_get_identity(address);
  if (!cached) return std::nullopt;
  if (*cached && (*cached)->size() != 32) {
    return Result<proto::IdentityChange>(
        std::unexpected(SignalProtocolError::bad_key_length(oriel_signal::KeyType::Djb, (*cached)->size())));
  }
  const bool changed = differs(*cached, identity);
  if (!h_.cache->try_put_identity(address, identity.public_key_bytes())) return std::nullopt;
  const auto change = changed ? proto::IdentityChange::ReplacedExisting : proto::IdentityChange::NewOrUnchanged;
  report(address, change);
  return Result<proto::IdentityChange>(change);
}

std::optional<Result<proto::IdentityChange>> IdentityAdapter::try_save_identity(const ProtocolAddress& address,
                                                                                const oriel_signal::PublicKey& identity) {
  return save_identity_cached(address, identity);
}

boost::asio::awaitable<Result<proto::IdentityChange>> IdentityAdapter::save_identity(
    const ProtocolAddress& address, const oriel_signal::PublicKey& identity) {
  if (auto done = save_identity_cached(address, identity)) co_return std::move(*done);
  ProtocolAddress a = address;
  const oriel_signal::PublicKey key = identity;
  std::shared_ptr<const std::vector<std::uint8_t>> stored;
  {
    auto g = co_await h_.device.read();
    auto bytes = co_await h_.cache->get_identity(a, g->backend);
    if (!bytes) co_return std::unexpected(backend(kGetIdentity, bytes.error()));
    stored = std::move(*bytes);
  }
  if (stored && stored->size() != 32) {
    co_return std::unexpected(SignalProtocolError::bad_key_length(oriel_signal::KeyType::Djb, stored->size()));
  }
  const bool changed = differs(stored, key);
  const auto& raw = key.public_key_bytes();
  co_await h_.cache->put_identity(a, std::vector<std::uint8_t>(raw.begin(), raw.end()));
  const auto change = changed ? proto::IdentityChange::ReplacedExisting : proto::IdentityChange::NewOrUnchanged;
  report(a, change);
  co_return change;
}

void IdentityAdapter::report(const ProtocolAddress& address, proto::IdentityChange change) const {
  if (change != proto::IdentityChange::ReplacedExisting) return;
  if (log()->should_log(spdlog::level::warn)) {
    log()->warn("identity key of addr#{:016x} changed; the new key replaces the stored one",
                oriel_core::text::observe_token(address.as_str()));
  }
  if (h_.on_identity_change && *h_.on_identity_change) (*h_.on_identity_change)(address);
}

boost::asio::awaitable<Result<oriel_signal::KeyPair>> IdentityAdapter::get_identity_key_pair() {
  auto g = co_await h_.device.read();
  co_return g->device.identity_key;
}

boost::asio::awaitable<Result<std::uint32_t>> IdentityAdapter::get_local_registration_id() {
  auto g = co_await h_.device.read();
  co_return g->device.registration_id;
}

// ---- pre-keys ----

boost::asio::awaitable<Result<proto::state::PreKeyRecord>> PreKeyAdapter::get_pre_key(proto::state::PreKeyId id) {
  auto structure = co_await device_store::load_prekey(h_.device, id.value);
  if (!structure) co_return std::unexpected(backend(kBackend, structure.error()));
  if (!*structure) co_return std::unexpected(SignalProtocolError::invalid_pre_key_id());
  co_return record_helpers::prekey_structure_to_record(std::move(**structure));
}

boost::asio::awaitable<Result<void>> PreKeyAdapter::save_pre_key(proto::state::PreKeyId id,
                                                                 proto::state::PreKeyRecord record) {
  auto structure = record_helpers::prekey_record_to_structure(record);
  if (!structure) co_return std::unexpected(structure.error());
  auto stored = co_await device_store::store_prekey(h_.device, id.value, std::move(*structure), false);
  if (!stored) co_return std::unexpected(backend(kBackend, stored.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> PreKeyAdapter::remove_pre_key(proto::state::PreKeyId id) {
  auto g = co_await h_.device.read();
  auto removed = co_await g->backend->remove_prekey(id.value);
  if (!removed) co_return std::unexpected(backend(kBackend, box_store(std::move(removed.error()))));
  co_return Result<void>{};
}

boost::asio::awaitable<void> PreKeyAdapter::buffer_consumed_prekey(proto::state::PreKeyId id, ProtocolAddress address) {
  co_await h_.cache->remove_prekey(std::string(address.as_str()), id.value);
}

boost::asio::awaitable<Result<proto::state::SignedPreKeyRecord>> SignedPreKeyAdapter::get_signed_pre_key(
    std::uint32_t id) {
  auto structure = co_await device_store::load_signed_prekey(h_.device, id);
  if (!structure) co_return std::unexpected(backend(kBackend, structure.error()));
  if (!*structure) co_return std::unexpected(SignalProtocolError::invalid_signed_pre_key_id());
  co_return record_helpers::signed_prekey_structure_to_record(std::move(**structure));
}

// ---- sender keys ----

boost::asio::awaitable<proto::ProtocolResult<void>> SenderKeyAdapter::store_sender_key(const proto::SenderKeyName& name,
                                                                                      const SenderKeyRecord& record) {
  std::string key = name.as_str();
  SenderKeyRecord copy = record;
  co_await h_.cache->put_sender_key(std::move(key), std::move(copy));
  co_return proto::ProtocolResult<void>{};
}

boost::asio::awaitable<proto::ProtocolResult<std::optional<SenderKeyRecord>>> SenderKeyAdapter::load_sender_key(
    const proto::SenderKeyName& name) {
  std::string key = name.as_str();
  auto g = co_await h_.device.read();
  auto record = co_await h_.cache->get_sender_key(key, g->backend);
  if (!record) co_return std::unexpected(backend(kBackend, record.error()));
  std::shared_ptr<SenderKeyRecord> shared = std::move(*record);
  if (!shared) co_return std::optional<SenderKeyRecord>{};
  // Moved out when the cache no longer holds it (evicted or replaced meanwhile).
  if (shared.use_count() == 1) co_return std::optional<SenderKeyRecord>(std::move(*shared));
  co_return std::optional<SenderKeyRecord>(*shared);
}

boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> SenderKeyAdapter::sender_key_lock(std::string name) {
  co_return co_await h_.cache->shared_named_lock(std::move(name));
}

boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> SenderKeyAdapter::session_setup_lock(
    std::string address) {
  co_return co_await h_.cache->session_setup_lock(std::move(address));
}

}  // namespace oriel::signal_store
