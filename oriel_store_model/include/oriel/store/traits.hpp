#pragma once

// The six storage interfaces and the combined Backend through which the client reaches
// everything it keeps across runs. The client never names a concrete store: it holds one
// shared Backend (std::shared_ptr) and uses it as any of the six interfaces.
//
// Contracts shared by every operation:
// - Async: each returns an awaitable of std::expected<T, StoreError>. Arguments are taken
//   by value, so nothing the caller passes needs to outlive the call. The backend object
//   must outlive the awaitables it returns.
// - Absence (no row) is an empty optional or an empty list, never an error.
// - Batch writes are all or nothing; an empty batch succeeds and changes nothing.
// - Operations may be called from any task at the same time; an implementation serialises
//   its writers and never holds a lock of the caller's. Cancelling the awaiting task ends
//   the wait; a write already handed to the store may still land.
// - Text keys: Signal addresses are protocol-address texts ("user[:device]@server.0"),
//   sender-key addresses "group:address", device-list users the user part of a JID.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel/store/device.hpp"
#include "oriel/store/records.hpp"
#include "oriel_core/store/error.hpp"

namespace oriel::store {

using oriel_core::store::StoreError;
using Bytes = std::vector<std::uint8_t>;
using IdentityKeyBytes = std::array<std::uint8_t, 32>;

template <class T>
using StoreResult = std::expected<T, StoreError>;
template <class T>
using StoreTask = boost::asio::awaitable<StoreResult<T>>;

// Signal identities, sessions, pre-keys, signed pre-keys and sender keys. Payloads are
// serialized Signal records; the store does not interpret them.
class SignalStore {
 public:
  virtual ~SignalStore() = default;
  // Replaces the stored identity key of the address.
  virtual StoreTask<void> put_identity(std::string address, IdentityKeyBytes key) = 0;
  virtual StoreTask<void> put_identities_batch(std::vector<std::pair<std::string, IdentityKeyBytes>> entries) = 0;
  // A stored key of another length than 32 is Validation "identity key for '{}' has
  // invalid length {} (expected 32)".
  virtual StoreTask<std::optional<IdentityKeyBytes>> load_identity(std::string address) = 0;
  virtual StoreTask<void> delete_identity(std::string address) = 0;
  virtual StoreTask<std::optional<Bytes>> get_session(std::string address) = 0;
  virtual StoreTask<void> put_session(std::string address, Bytes record) = 0;
  virtual StoreTask<void> put_sessions_batch(std::vector<std::pair<std::string, Bytes>> entries) = 0;
  virtual StoreTask<void> delete_session(std::string address) = 0;
  virtual StoreTask<bool> has_session(std::string address) = 0;
  // True when a session or an identity is stored under an address that begins with the
  // user followed by ':' (a device) or '@' (device 0).
  virtual StoreTask<bool> has_signal_state_for_user(std::string user) = 0;
  virtual StoreTask<void> store_prekey(std::uint32_t id, Bytes record, bool uploaded) = 0;
  virtual StoreTask<void> store_prekeys_batch(std::vector<std::pair<std::uint32_t, Bytes>> entries, bool uploaded) = 0;
  virtual StoreTask<std::optional<Bytes>> load_prekey(std::uint32_t id) = 0;
  // Only the ids that exist, each with its id.
  virtual StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> load_prekeys_batch(
      std::vector<std::uint32_t> ids) = 0;
  virtual StoreTask<void> mark_prekeys_uploaded(std::vector<std::uint32_t> ids) = 0;
  virtual StoreTask<void> remove_prekey(std::uint32_t id) = 0;
  // The largest stored pre-key id; 0 when none is stored.
  virtual StoreTask<std::uint32_t> get_max_prekey_id() = 0;
  virtual StoreTask<void> store_signed_prekey(std::uint32_t id, Bytes record) = 0;
  virtual StoreTask<std::optional<Bytes>> load_signed_prekey(std::uint32_t id) = 0;
  virtual StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> load_all_signed_prekeys() = 0;
  virtual StoreTask<void> remove_signed_prekey(std::uint32_t id) = 0;
  virtual StoreTask<void> put_sender_key(std::string address, Bytes record) = 0;
  virtual StoreTask<void> put_sender_keys_batch(std::vector<std::pair<std::string, Bytes>> entries) = 0;
  virtual StoreTask<std::optional<Bytes>> get_sender_key(std::string address) = 0;
  virtual StoreTask<void> delete_sender_key(std::string address) = 0;
};

// App-state sync keys, collection versions and mutation MACs.
class AppSyncStore {
 public:
  virtual ~AppSyncStore() = default;
  // An undecodable stored key answers absent, so that it is requested again.
  virtual StoreTask<std::optional<AppStateSyncKey>> get_sync_key(Bytes key_id) = 0;
  virtual StoreTask<void> set_sync_key(Bytes key_id, AppStateSyncKey key) = 0;
  // Never absent: a missing or undecodable state is the default state (version 0).
  virtual StoreTask<HashState> get_version(std::string collection) = 0;
  virtual StoreTask<void> set_version(std::string collection, HashState state) = 0;
  // Upserts by (collection, index MAC).
  virtual StoreTask<void> put_mutation_macs(std::string collection, std::uint64_t version,
                                            std::vector<AppStateMutationMAC> macs) = 0;
  virtual StoreTask<std::optional<Bytes>> get_mutation_mac(std::string collection, Bytes index_mac) = 0;
  // Only the index MACs found, as (index MAC, value MAC).
  virtual StoreTask<std::vector<std::pair<Bytes, Bytes>>> get_mutation_macs(std::string collection,
                                                                            std::vector<Bytes> index_macs) = 0;
  virtual StoreTask<void> delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) = 0;
  virtual StoreTask<void> clear_mutation_macs(std::string collection) = 0;
  // Applies every write of `step` to the collection in one transaction: a failed call
  // leaves nothing of the step and everything of earlier ones.
  virtual StoreTask<void> apply_app_state_step(std::string collection, AppStateStep step) = 0;
  // The collection's pending records, by version and then position.
  virtual StoreTask<std::vector<PendingAppStateMutation>> pending_app_state_mutations(std::string collection) = 0;
  // Drops the collection's pending records of versions up to `up_to_version`.
  virtual StoreTask<void> ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) = 0;
  // The id of the latest key that decodes.
  virtual StoreTask<std::optional<Bytes>> get_latest_sync_key_id() = 0;
};

// Sender-key device tracking, LID mappings, base keys, device lists, group metadata,
// trusted-contact tokens, sent-message payloads and pending inbound messages.
class ProtocolStore {
 public:
  virtual ~ProtocolStore() = default;
  virtual StoreTask<std::vector<std::pair<std::string, bool>>> get_sender_key_devices(std::string group) = 0;
  virtual StoreTask<void> set_sender_key_status(std::string group,
                                                std::vector<std::pair<std::string, bool>> entries) = 0;
  virtual StoreTask<void> clear_sender_key_devices(std::string group) = 0;
  // Removes those devices' rows in every group.
  virtual StoreTask<void> delete_sender_key_device_rows(std::vector<std::string> devices) = 0;
  virtual StoreTask<void> clear_all_sender_key_devices() = 0;
  virtual StoreTask<std::optional<LidPnMappingEntry>> get_lid_mapping(std::string lid) = 0;
  virtual StoreTask<std::optional<LidPnMappingEntry>> get_pn_mapping(std::string phone_number) = 0;
  // Upsert by LID; an existing row keeps its created_at.
  virtual StoreTask<void> put_lid_mapping(LidPnMappingEntry entry) = 0;
  virtual StoreTask<void> put_lid_mappings(std::vector<LidPnMappingEntry> entries) = 0;
  virtual StoreTask<std::vector<LidPnMappingEntry>> get_all_lid_mappings() = 0;
  virtual StoreTask<void> save_base_key(std::string address, std::string message_id, Bytes base_key) = 0;
  virtual StoreTask<bool> has_same_base_key(std::string address, std::string message_id, Bytes base_key) = 0;
  virtual StoreTask<void> delete_base_key(std::string address, std::string message_id) = 0;
  // Upsert by the record's user.
  virtual StoreTask<void> update_device_list(DeviceListRecord record) = 0;
  virtual StoreTask<void> update_device_lists(std::vector<DeviceListRecord> records) = 0;
  virtual StoreTask<std::optional<DeviceListRecord>> get_devices(std::string user) = 0;
  virtual StoreTask<void> delete_devices(std::string user) = 0;
  // Deletes the rows of every listed user in one transaction.
  virtual StoreTask<void> delete_devices_batch(std::vector<std::string> users) = 0;
  virtual StoreTask<std::optional<Bytes>> get_group_metadata(std::string group) = 0;
  virtual StoreTask<void> put_group_metadata(std::string group, Bytes metadata) = 0;
  virtual StoreTask<void> delete_group_metadata(std::string group) = 0;
  virtual StoreTask<std::optional<TcTokenEntry>> get_tc_token(std::string jid) = 0;
  // Replaces all three values (an entry without a sender timestamp clears a stored one).
  virtual StoreTask<void> put_tc_token(std::string jid, TcTokenEntry entry) = 0;
  virtual StoreTask<void> delete_tc_token(std::string jid) = 0;
  virtual StoreTask<std::vector<std::string>> get_all_tc_token_jids() = 0;
  // Deletes rows whose token is empty or older than `token_cutoff`, and whose sender
  // timestamp is absent or older than `sender_cutoff`; the count deleted.
  virtual StoreTask<std::uint32_t> delete_expired_tc_tokens(std::int64_t token_cutoff, std::int64_t sender_cutoff) = 0;
  // The stored sender timestamp only moves forward; no row gives a placeholder row.
  virtual StoreTask<void> touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) = 0;
  // Stores the token unless a non-empty stored token is newer.
  virtual StoreTask<void> store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) = 0;
  virtual StoreTask<void> store_sent_message(std::string chat, std::string message_id, Bytes payload) = 0;
  // Reads and deletes at once: a payload is handed out at most once.
  virtual StoreTask<std::optional<Bytes>> take_sent_message(std::string chat, std::string message_id) = 0;
  // Deletes payloads stored before `cutoff` (Unix seconds); the count deleted.
  virtual StoreTask<std::uint32_t> delete_expired_sent_messages(std::int64_t cutoff) = 0;
  virtual StoreTask<void> store_pending_inbound(std::string chat, std::string sender, std::string id,
                                                Bytes message) = 0;
  virtual StoreTask<std::optional<Bytes>> get_pending_inbound(std::string chat, std::string sender, std::string id) = 0;
  virtual StoreTask<void> delete_pending_inbound(std::string chat, std::string sender, std::string id) = 0;
  // Deletes rows inserted before `cutoff` (Unix seconds); the count deleted.
  virtual StoreTask<std::uint32_t> delete_expired_pending_inbound(std::int64_t cutoff) = 0;
  virtual StoreTask<void> store_pending_inbound_batch(std::vector<PendingInboundRow> rows) = 0;
  virtual StoreTask<void> delete_pending_inbound_batch(std::vector<PendingInboundKey> keys) = 0;
};

// Message secrets. An existing row merges expiry and message time (records.hpp).
class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // put_msg_secrets with one entry whose expiry and message time are 0.
  virtual StoreTask<void> put_msg_secret(std::string chat, std::string sender, Bytes secret,
                                         std::string message_id) = 0;
  // One exclusive transaction; the count written.
  virtual StoreTask<std::uint64_t> put_msg_secrets(std::vector<MsgSecretEntry> entries) = 0;
  virtual StoreTask<std::optional<Bytes>> get_msg_secret(std::string chat, std::string sender,
                                                         std::string message_id) = 0;
  virtual StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> get_msg_secret_with_ts(std::string chat,
                                                                                          std::string sender,
                                                                                          std::string message_id) = 0;
  // Deletes rows whose expiry is non-zero and not later than `now` (Unix seconds).
  virtual StoreTask<std::uint32_t> delete_expired_msg_secrets(std::int64_t now) = 0;
};

// History-sync notifications from the account's phone whose blob is still to be applied,
// and the compact records of those applied.
class HistorySyncStore {
 public:
  virtual ~HistorySyncStore() = default;
  // Stores `row` unless a row with its id is there, which is kept as it is (attempts and
  // receipt mark included); true when the row was stored new.
  virtual StoreTask<bool> put_pending_history_sync(PendingHistorySync row) = 0;
  virtual StoreTask<std::optional<PendingHistorySync>> get_pending_history_sync(std::string id) = 0;
  // The stored ids, oldest accepted first (then by id).
  virtual StoreTask<std::vector<std::string>> pending_history_sync_ids() = 0;
  // Sets the row's attempts, receipt mark and time of its last counted refusal; nothing
  // when there is no such row.
  virtual StoreTask<void> update_pending_history_sync(std::string id, std::uint32_t attempts, bool receipt_sent,
                                                      std::int64_t refused_at) = 0;
  virtual StoreTask<void> delete_pending_history_sync(std::string id) = 0;
  // The stored rows still to be applied; applied records do not count.
  virtual StoreTask<std::uint64_t> count_pending_history_syncs() = 0;
  // In one transaction: deletes the row of `record.id` (when there is one), stores `record`
  // (replacing one of the same id) and keeps only the `keep` newest records.
  virtual StoreTask<void> mark_history_sync_applied(AppliedHistorySync record, std::uint32_t keep) = 0;
  // True when a record has id `id`, or has the non-empty `file_sha256`.
  virtual StoreTask<bool> history_sync_applied(std::string id, Bytes file_sha256) = 0;
  // Deletes the records applied before `cutoff` (Unix seconds); the count deleted.
  virtual StoreTask<std::uint32_t> delete_applied_history_syncs_before(std::int64_t cutoff) = 0;
};

// The account's device row.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  // Writes every stored field of `device` to the account's row.
  virtual StoreTask<void> save(std::shared_ptr<const Device> device) = 0;
  // Absent when the account row does not exist.
  virtual StoreTask<std::optional<Device>> load() = 0;
  virtual StoreTask<bool> exists() = 0;
  // Creates the account row from a fresh Device::create(); the new row's id.
  virtual StoreTask<std::int32_t> create() = 0;
  // Writes a copy of the whole database beside it.
  virtual StoreTask<void> snapshot_db(std::string name, std::optional<Bytes> extra) = 0;
  virtual StoreTask<StorageResourceReport> resource_report() = 0;
};

// All six interfaces in one object; it adds no operation of its own. Shared by every
// holder (persistence manager, backend-bound device record, client).
class Backend : public SignalStore,
                public AppSyncStore,
                public ProtocolStore,
                public MsgSecretStore,
                public HistorySyncStore,
                public DeviceStore {
 public:
  ~Backend() override = default;
};

}  // namespace oriel::store
