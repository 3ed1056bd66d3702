/*
 * Answers the store interface from ordered containers under one mutex, so that tests can run
 * without a database. An operation works on its rows under the lock and finishes without waiting;
 * the private helpers ending in _locked hold write rules for callers that already have the lock. A
 * group of extra public methods goes round the interface to plant damaged rows or to look at what
 * was stored. The cases in store_cases run against this class and the SQLite store, so a change of
 * behaviour here has to be matched there.
 */
#pragma once

// A Backend that keeps everything in memory, for tests of every package. It follows the
// observable rules of the store interfaces as the SQLite store does: replace and upsert
// rules, merge rules, ordering of "latest" lookups, not-found results, memory-only device
// fields reset on load, undecodable app-state blobs read as absent or default. Stored
// app-state keys and hash states go through the same blob codecs as the SQLite store.
//
// Every operation completes without suspending; all members may be used from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "oriel/store/traits.hpp"

namespace oriel::testing {

using store::Bytes;
using store::StoreResult;
using store::StoreTask;

class InMemoryBackend : public store::Backend {
 public:
  InMemoryBackend() = default;

  // ---- SignalStore ----
  StoreTask<void> put_identity(std::string address, store::IdentityKeyBytes key) override;
  StoreTask<void> put_identities_batch(std::vector<std::pair<std::string, store::IdentityKeyBytes>> entries) override;
  StoreTask<std::optional<store::IdentityKeyBytes>> load_identity(std::string address) override;
  StoreTask<void> delete_identity(std::string address) override;
  StoreTask<std::optional<Bytes>> get_session(std::string address) override;
  StoreTask<void> put_session(std::string address, Bytes record) override;
  StoreTask<void> put_sessions_batch(std::vector<std::pair<std::string, Bytes>> entries) override;
  StoreTask<void> delete_session(std::string address) override;
  StoreTask<bool> has_session(std::string address) override;
  StoreTask<bool> has_signal_state_for_user(std::string user) override;
  StoreTask<void> store_prekey(std::uint32_t id, Bytes record, bool uploaded) override;
  StoreTask<void> store_prekeys_batch(std::vector<std::pair<std::uint32_t, Bytes>> entries, bool uploaded) override;
  StoreTask<std::optional<Bytes>> load_prekey(std::uint32_t id) override;
  StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> load_prekeys_batch(std::vector<std::uint32_t> ids) override;
  StoreTask<void> mark_prekeys_uploaded(std::vector<std::uint32_t> ids) override;
  StoreTask<void> remove_prekey(std::uint32_t id) override;
  StoreTask<std::uint32_t> get_max_prekey_id() override;
  StoreTask<void> store_signed_prekey(std::uint32_t id, Bytes record) override;
  StoreTask<std::optional<Bytes>> load_signed_prekey(std::uint32_t id) override;
  StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> load_all_signed_prekeys() override;
  StoreTask<void> remove_signed_prekey(std::uint32_t id) override;
  StoreTask<void> put_sender_key(std::string address, Bytes record) override;
  StoreTask<void> put_sender_keys_batch(std::vector<std::pair<std::string, Bytes>> entries) override;
  StoreTask<std::optional<Bytes>> get_sender_key(std::string address) override;
  StoreTask<void> delete_sender_key(std::string address) override;

  // ---- AppSyncStore ----
  StoreTask<std::optional<store::AppStateSyncKey>> get_sync_key(Bytes key_id) override;
  // Replaces the stored key without judging it: key data of 31 bytes is accepted here, and
  // get_sync_key then reads it as absent, even if a good key stood under that id before.
  StoreTask<void> set_sync_key(Bytes key_id, store::AppStateSyncKey key) override;
  // A collection with no stored state and one whose blob does not decode both give a default
  // HashState, not an error. Names compare exactly, so "Regular" does not find "regular".
  StoreTask<store::HashState> get_version(std::string collection) override;
  StoreTask<void> set_version(std::string collection, store::HashState state) override;
  StoreTask<void> put_mutation_macs(std::string collection, std::uint64_t version,
                                    std::vector<store::AppStateMutationMAC> macs) override;
  StoreTask<std::optional<Bytes>> get_mutation_mac(std::string collection, Bytes index_mac) override;
  // Index MACs that are not stored are left out of the answer, and one asked for twice comes back
  // once. Callers must match by the returned index MAC, not by position.
  StoreTask<std::vector<std::pair<Bytes, Bytes>>> get_mutation_macs(std::string collection,
                                                                    std::vector<Bytes> index_macs) override;
  StoreTask<void> delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) override;
  StoreTask<void> clear_mutation_macs(std::string collection) override;
  // Removals or the clearing come before the additions; the other way round, a snapshot would wipe
  // its own new MACs. Clearing drops the MACs alone: a snapshot step without a state, applied
  // after a step that stored version 6, leaves version 6 and the earlier pending records in place.
  StoreTask<void> apply_app_state_step(std::string collection, store::AppStateStep step) override;
  StoreTask<std::vector<store::PendingAppStateMutation>> pending_app_state_mutations(std::string collection) override;
  // The bound is inclusive: with records of versions 6 and 7 pending, an ack of 6 leaves the one
  // of version 7.
  StoreTask<void> ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) override;
  // Latest means the greatest id in byte order whose key still decodes; timestamps do not count.
  // Of the ids {1} and {1, 0} the second wins, even if the first has the newer timestamp.
  StoreTask<std::optional<Bytes>> get_latest_sync_key_id() override;

  // ---- ProtocolStore ----
  StoreTask<std::vector<std::pair<std::string, bool>>> get_sender_key_devices(std::string group) override;
  StoreTask<void> set_sender_key_status(std::string group, std::vector<std::pair<std::string, bool>> entries) override;
  StoreTask<void> clear_sender_key_devices(std::string group) override;
  // Reaches into every group, unlike clear_sender_key_devices, which empties one.
  StoreTask<void> delete_sender_key_device_rows(std::vector<std::string> devices) override;
  StoreTask<void> clear_all_sender_key_devices() override;
  StoreTask<std::optional<store::LidPnMappingEntry>> get_lid_mapping(std::string lid) override;
  // Several LIDs may share a number; the mapping updated last answers. With updates at 200 for LID
  // 300 and at 100 for LID 200, the answer is 300, in whichever order they were written.
  StoreTask<std::optional<store::LidPnMappingEntry>> get_pn_mapping(std::string phone_number) override;
  // Replaces the row even with an older update, but keeps the creation time of the first write: 10
  // followed by 20 stays 10.
  StoreTask<void> put_lid_mapping(store::LidPnMappingEntry entry) override;
  StoreTask<void> put_lid_mappings(std::vector<store::LidPnMappingEntry> entries) override;
  StoreTask<std::vector<store::LidPnMappingEntry>> get_all_lid_mappings() override;
  StoreTask<void> save_base_key(std::string address, std::string message_id, Bytes base_key) override;
  StoreTask<bool> has_same_base_key(std::string address, std::string message_id, Bytes base_key) override;
  StoreTask<void> delete_base_key(std::string address, std::string message_id) override;
  StoreTask<void> update_device_list(store::DeviceListRecord record) override;
  StoreTask<void> update_device_lists(std::vector<store::DeviceListRecord> records) override;
  // Keeps two cases apart: an unknown user gives an empty optional, while a list marked as
  // undecodable gives a Serialization error.
  StoreTask<std::optional<store::DeviceListRecord>> get_devices(std::string user) override;
  StoreTask<void> delete_devices(std::string user) override;
  StoreTask<void> delete_devices_batch(std::vector<std::string> users) override;
  StoreTask<std::optional<Bytes>> get_group_metadata(std::string group) override;
  StoreTask<void> put_group_metadata(std::string group, Bytes metadata) override;
  StoreTask<void> delete_group_metadata(std::string group) override;
  StoreTask<std::optional<store::TcTokenEntry>> get_tc_token(std::string jid) override;
  StoreTask<void> put_tc_token(std::string jid, store::TcTokenEntry entry) override;
  StoreTask<void> delete_tc_token(std::string jid) override;
  StoreTask<std::vector<std::string>> get_all_tc_token_jids() override;
  // A row goes when both halves are stale, and the comparisons are strict. With cutoffs of 200 and
  // 200, a token from 100 without a sender timestamp goes, one from 100 with a sender timestamp of
  // 300 stays, and one from exactly 200 stays.
  StoreTask<std::uint32_t> delete_expired_tc_tokens(std::int64_t token_cutoff, std::int64_t sender_cutoff) override;
  // Moves the sender timestamp forward only: 500 touched with 300 stays 500. For an unknown jid it
  // creates a placeholder with an empty token and the given time in both timestamps.
  StoreTask<void> touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) override;
  // An older token is refused, yet the call succeeds: against a stored 1000, 999 changes nothing
  // and 1000 replaces. A placeholder's empty token gives way to a token of any age, and the sender
  // timestamp is kept.
  StoreTask<void> store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) override;
  StoreTask<void> store_sent_message(std::string chat, std::string message_id, Bytes payload) override;
  StoreTask<std::optional<Bytes>> take_sent_message(std::string chat, std::string message_id) override;
  StoreTask<std::uint32_t> delete_expired_sent_messages(std::int64_t cutoff) override;
  StoreTask<void> store_pending_inbound(std::string chat, std::string sender, std::string id, Bytes message) override;
  StoreTask<std::optional<Bytes>> get_pending_inbound(std::string chat, std::string sender, std::string id) override;
  StoreTask<void> delete_pending_inbound(std::string chat, std::string sender, std::string id) override;
  StoreTask<std::uint32_t> delete_expired_pending_inbound(std::int64_t cutoff) override;
  StoreTask<void> store_pending_inbound_batch(std::vector<store::PendingInboundRow> rows) override;
  StoreTask<void> delete_pending_inbound_batch(std::vector<store::PendingInboundKey> keys) override;

  // ---- MsgSecretStore ----
  StoreTask<void> put_msg_secret(std::string chat, std::string sender, Bytes secret, std::string message_id) override;
  // Returns the number of entries, not of rows, so a key listed twice counts twice. On a rewrite
  // the secret is replaced, the message time keeps the larger value, and the expiry keeps the
  // later one, with 0 (no expiry) winning for good: 100, 200, 50, 0, 300 leave 100, 200, 200, 0,
  // 0.
  StoreTask<std::uint64_t> put_msg_secrets(std::vector<store::MsgSecretEntry> entries) override;
  StoreTask<std::optional<Bytes>> get_msg_secret(std::string chat, std::string sender, std::string message_id) override;
  StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> get_msg_secret_with_ts(std::string chat, std::string sender,
                                                                                  std::string message_id) override;
  // The bound is inclusive here, unlike the cutoffs of the other sweeps: at 100 a row expiring at
  // 100 goes and one at 101 stays. Rows with expiry 0 are skipped. Until a sweep runs, an expired
  // secret can still be read.
  StoreTask<std::uint32_t> delete_expired_msg_secrets(std::int64_t now) override;

  // ---- HistorySyncStore ----
  StoreTask<bool> put_pending_history_sync(store::PendingHistorySync row) override;
  StoreTask<std::optional<store::PendingHistorySync>> get_pending_history_sync(std::string id) override;
  StoreTask<std::vector<std::string>> pending_history_sync_ids() override;
  // An unknown id is a success that changes nothing; no row is created.
  StoreTask<void> update_pending_history_sync(std::string id, std::uint32_t attempts, bool receipt_sent,
                                              std::int64_t refused_at) override;
  StoreTask<void> delete_pending_history_sync(std::string id) override;
  StoreTask<std::uint64_t> count_pending_history_syncs() override;
  // Drops the pending row of that id, if there is one, and adds the applied record. Then the
  // oldest records go until `keep` are left: adding a third with keep = 2 drops the first.
  StoreTask<void> mark_history_sync_applied(store::AppliedHistorySync record, std::uint32_t keep) override;
  // Matches by id or by blob hash. An empty hash matches no record by hash, otherwise records
  // stored without one would all look alike.
  StoreTask<bool> history_sync_applied(std::string id, Bytes file_sha256) override;
  StoreTask<std::uint32_t> delete_applied_history_syncs_before(std::int64_t cutoff) override;

  // ---- DeviceStore ----
  StoreTask<void> save(std::shared_ptr<const store::Device> device) override;
  StoreTask<std::optional<store::Device>> load() override;
  StoreTask<bool> exists() override;
  StoreTask<std::int32_t> create() override;
  StoreTask<void> snapshot_db(std::string name, std::optional<Bytes> extra) override;
  StoreTask<store::StorageResourceReport> resource_report() override;

  // ---- Test seams ----
  // Stores raw identity bytes of any length, as a damaged row would hold them.
  void put_raw_identity(const std::string& address, Bytes key);
  // Stores a collection's hash-state blob as given, decodable or not.
  void put_raw_hash_state(const std::string& collection, Bytes blob);
  // Makes the user's stored device list undecodable (get_devices answers Serialization)
  // until the next update or delete of that user.
  void break_device_list(const std::string& user);
  // The device row as stored (memory-only fields as they were saved), if any.
  std::optional<store::Device> stored_device() const;
  // Replaces the stored device row directly.
  void set_stored_device(std::optional<store::Device> device);
  std::uint64_t device_saves() const;
  std::vector<std::string> snapshot_names() const;

 private:
  struct PreKeyRow {
    Bytes record;
    bool uploaded = false;
  };
  struct MacRow {
    Bytes value_mac;
    std::uint64_t version = 0;
  };
  struct TimedRow {
    Bytes payload;
    std::int64_t at = 0;  // Unix seconds when stored
  };
  struct SecretRow {
    Bytes secret;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::int64_t message_ts = 0;
  };
  using Key3 = std::tuple<std::string, std::string, std::string>;

  // The _locked helpers expect the caller to hold m_. A std::mutex is not recursive, so they must
  // not lock it again, nor call a public method that does.
  void put_lid_locked(store::LidPnMappingEntry entry);
  void put_device_list_locked(store::DeviceListRecord record);
  // The time comes from the caller, so the rows of one batch can share a single timestamp.
  void store_pending_locked(std::string chat, std::string sender, std::string id, Bytes message, std::int64_t now);
  std::uint64_t put_secrets_locked(std::vector<store::MsgSecretEntry> entries);
  void put_secret_locked(Key3 key, Bytes secret, std::int64_t expires_at, std::int64_t message_ts, std::int64_t now);

  mutable std::mutex m_;
  std::map<std::string, Bytes> identities_;
  std::map<std::string, Bytes> sessions_;
  std::map<std::uint32_t, PreKeyRow> prekeys_;
  std::map<std::uint32_t, Bytes> signed_prekeys_;
  std::map<std::string, Bytes> sender_keys_;
  // Byte-wise key order puts the greatest id last, which is the order get_latest_sync_key_id
  // needs.
  std::map<Bytes, Bytes> sync_keys_;                      // key id -> stored blob
  std::map<std::string, Bytes> versions_;                 // collection -> stored blob
  std::map<std::pair<std::string, Bytes>, MacRow> macs_;  // (collection, index MAC)
  // collection -> pending records in version and position order
  std::map<std::string, std::vector<store::PendingAppStateMutation>> pending_app_state_;
  std::map<std::string, std::map<std::string, bool>> sender_key_devices_;
  std::map<std::string, store::LidPnMappingEntry> lid_mappings_;
  std::map<std::pair<std::string, std::string>, Bytes> base_keys_;
  std::map<std::string, store::DeviceListRecord> device_lists_;
  // Users whose list should read as damaged. An update or delete of the user must clear the mark
  // too, or get_devices would go on failing after the row was rewritten or removed.
  std::set<std::string> undecodable_device_lists_;
  std::map<std::string, Bytes> group_metadata_;
  std::map<std::string, store::TcTokenEntry> tc_tokens_;
  std::map<std::pair<std::string, std::string>, TimedRow> sent_messages_;
  std::map<Key3, TimedRow> pending_inbound_;
  std::map<Key3, SecretRow> msg_secrets_;
  std::map<std::string, store::PendingHistorySync> pending_history_;
  // Kept in order of age, so trimming to the newest records takes from the front.
  std::vector<store::AppliedHistorySync> applied_history_;  // oldest first
  std::optional<store::Device> device_;
  std::int32_t next_device_id_ = 1;
  std::uint64_t device_saves_ = 0;
  std::vector<std::string> snapshots_;
};

}  // namespace oriel::testing
