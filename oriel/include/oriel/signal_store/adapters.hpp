#pragma once

// The Signal store adapters: the client's implementation of the Signal layer's store
// contracts. Sessions, peer identities and sender keys go through the SignalStoreCache
// (written back by its flush); one-time and signed pre-keys and the account's own keys go
// through the backend-bound device record.
//
// Every adapter holds the shared device handle and the shared cache (plus an optional
// identity-change hook) and nothing else; copies share them. Operations that need the
// backend or the device record take the device read lock and keep it for their whole run.
// The `try_` forms, cancel and the hand-back of a checkout never wait.
//
// Errors from below (cache, store, device record) are SignalProtocolError BackendError
// with the operation name "backend" (sessions, pre-keys, signed pre-keys, sender keys),
// "get_identity", "get_identity_key_pair" or "get_local_registration_id".
//
// Lifetimes: an adapter, and the arguments passed by reference to its async forms, must
// outlive the awaitables it returns (the Signal layer's contract).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oriel/signal_store/signal_cache.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_proto/signal.pb.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/traits.hpp"

namespace oriel::signal_store {

namespace proto = oriel_signal::protocol;
using proto::Result;
using store::BoundDevice;
using store::DeviceRwLockWrapper;

// Called after save_identity replaced a different stored key (after the warning line).
using IdentityChangeHook = std::function<void(const ProtocolAddress& address)>;

// The device-backed key stores: the account's keys and the pre-key tables through the
// device record bound to its backend. Store failures come back as the StoreError (or the
// decoder's error), boxed.
namespace device_store {
// The stored structure; bytes that do not decode are read as a bare 32-byte private key;
// if that fails too the pre-key counts as absent.
// Each takes the device read lock for its whole run.
boost::asio::awaitable<CacheResult<std::optional<oriel_proto::PreKeyRecordStructure>>> load_prekey(
    DeviceRwLockWrapper device, std::uint32_t id);
boost::asio::awaitable<CacheResult<void>> store_prekey(DeviceRwLockWrapper device, std::uint32_t id,
                                                       oriel_proto::PreKeyRecordStructure structure, bool uploaded);
// The current signed pre-key comes from the device record (stamped with the wall clock's
// now), without a backend read; undecodable stored bytes are an error.
boost::asio::awaitable<CacheResult<std::optional<oriel_proto::SignedPreKeyRecordStructure>>> load_signed_prekey(
    DeviceRwLockWrapper device, std::uint32_t id);
boost::asio::awaitable<CacheResult<bool>> contains_session(DeviceRwLockWrapper device, std::string address);
}  // namespace device_store

// The two shared handles every adapter carries.
struct AdapterHandles {
  DeviceRwLockWrapper device;
  std::shared_ptr<SignalStoreCache> cache;
  std::shared_ptr<const IdentityChangeHook> on_identity_change;
};

class SessionAdapter final : public proto::SessionStore {
 public:
  explicit SessionAdapter(AdapterHandles h) : h_(std::move(h)) {}
  std::unique_ptr<SessionAdapter> clone_box() const { return std::make_unique<SessionAdapter>(h_); }

  // A copy of the cached record; a tombstone or a checked-out entry gives none.
  boost::asio::awaitable<Result<std::optional<SessionRecord>>> load_session(const ProtocolAddress& address);
  boost::asio::awaitable<Result<bool>> has_session(const ProtocolAddress& address);
  std::optional<bool> try_has_session(const ProtocolAddress& address);

  std::optional<Result<proto::SessionLoan>> try_load_session_for_update(const ProtocolAddress& address) override;
  boost::asio::awaitable<Result<proto::SessionLoan>> load_session_for_update(const ProtocolAddress& address) override;
  void cancel_session_checkout(const ProtocolAddress& address, const proto::SessionLoan& loan) override;
  Result<proto::CheckoutReturn> try_store_session_from_checkout(const ProtocolAddress& address,
                                                                SessionRecord&& record,
                                                                const proto::SessionLoan& loan,
                                                                bool had_record) override;
  boost::asio::awaitable<void> complete_session_checkout() override;
  // Cached as dirty; reaches the store at the next flush. Never fails.
  boost::asio::awaitable<Result<void>> store_session(const ProtocolAddress& address,
                                                     const SessionRecord& record) override;

 private:
  AdapterHandles h_;
};

class IdentityAdapter final : public proto::IdentityKeyStore {
 public:
  explicit IdentityAdapter(AdapterHandles h) : h_(std::move(h)) {}
  std::unique_ptr<IdentityAdapter> clone_box() const { return std::make_unique<IdentityAdapter>(h_); }

  boost::asio::awaitable<Result<std::optional<oriel_signal::PublicKey>>> get_identity(const ProtocolAddress& address);
  // Trust on first use: every key is trusted; a replaced key is reported by save_identity.
  std::optional<Result<bool>> try_is_trusted_identity(const ProtocolAddress&, const oriel_signal::PublicKey&,
                                                      proto::Direction) override {
    return Result<bool>(true);
  }
  boost::asio::awaitable<Result<bool>> is_trusted_identity(const ProtocolAddress&, const oriel_signal::PublicKey&,
                                                           proto::Direction) override {
    co_return true;
  }
  std::optional<Result<proto::IdentityChange>> try_save_identity(const ProtocolAddress& address,
                                                                 const oriel_signal::PublicKey& identity) override;
  boost::asio::awaitable<Result<proto::IdentityChange>> save_identity(const ProtocolAddress& address,
                                                                      const oriel_signal::PublicKey& identity) override;
  boost::asio::awaitable<Result<oriel_signal::KeyPair>> get_identity_key_pair() override;
  boost::asio::awaitable<Result<std::uint32_t>> get_local_registration_id() override;

 private:
  // The cached attempt: none when the cache cannot answer without waiting.
  std::optional<Result<proto::IdentityChange>> save_identity_cached(const ProtocolAddress& address,
                                                                    const oriel_signal::PublicKey& identity);
  void report(const ProtocolAddress& address, proto::IdentityChange change) const;
  AdapterHandles h_;
};

class PreKeyAdapter final : public proto::PreKeyStore {
 public:
  explicit PreKeyAdapter(AdapterHandles h) : h_(std::move(h)) {}
  boost::asio::awaitable<Result<proto::state::PreKeyRecord>> get_pre_key(proto::state::PreKeyId id) override;
  boost::asio::awaitable<Result<void>> save_pre_key(proto::state::PreKeyId id, proto::state::PreKeyRecord record);
  boost::asio::awaitable<Result<void>> remove_pre_key(proto::state::PreKeyId id);
  // The pre-key `id` was consumed by a pre-key message from `address`: removed from the
  // store by the flush once that session is durable.
  boost::asio::awaitable<void> buffer_consumed_prekey(proto::state::PreKeyId id, ProtocolAddress address);

 private:
  AdapterHandles h_;
};

class SignedPreKeyAdapter final : public proto::SignedPreKeyStore {
 public:
  explicit SignedPreKeyAdapter(AdapterHandles h) : h_(std::move(h)) {}
  boost::asio::awaitable<Result<proto::state::SignedPreKeyRecord>> get_signed_pre_key(std::uint32_t id) override;
  // Does nothing: the account's signed pre-key changes only through device commands.
  boost::asio::awaitable<Result<void>> save_signed_pre_key(std::uint32_t, proto::state::SignedPreKeyRecord) {
    co_return Result<void>{};
  }

 private:
  AdapterHandles h_;
};

class SenderKeyAdapter final : public proto::SenderKeyStore {
 public:
  explicit SenderKeyAdapter(AdapterHandles h) : h_(std::move(h)) {}
  boost::asio::awaitable<proto::ProtocolResult<void>> store_sender_key(const proto::SenderKeyName& name,
                                                                       const SenderKeyRecord& record) override;
  boost::asio::awaitable<proto::ProtocolResult<std::optional<SenderKeyRecord>>> load_sender_key(
      const proto::SenderKeyName& name) override;
  boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> sender_key_lock(std::string name);
  boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> session_setup_lock(std::string address);

 private:
  AdapterHandles h_;
};

// One adapter of each kind over the same handles; built per piece of Signal work.
struct SignalProtocolStoreAdapter {
  explicit SignalProtocolStoreAdapter(AdapterHandles h)
      : session_store(h), identity_store(h), pre_key_store(h), signed_pre_key_store(h), sender_key_store(std::move(h)) {}
  SessionAdapter session_store;
  IdentityAdapter identity_store;
  PreKeyAdapter pre_key_store;
  SignedPreKeyAdapter signed_pre_key_store;
  SenderKeyAdapter sender_key_store;
};

}  // namespace oriel::signal_store
