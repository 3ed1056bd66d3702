#pragma once

// The session database: the one SQLite implementation of the store interfaces.
//
// Construction creates a missing file with mode 0600 (SQLite gives its -wal and -shm files
// the same mode), switches it to write-ahead logging and applies every pending migration.
// Every operation runs its SQL on a connection of the writer pool: at once on the calling
// thread when a connection (and a permit) is free and the database is not locked (SQLite's
// busy wait off), else in a blocking job of the calling thread's runtime; the retry paths hold a permit of the store semaphore per
// attempt and repeat an attempt that found the database locked or busy after 10, 20, 40,
// 80 and 160 ms (six attempts at most), ending in StoreError::Database with the last error.
//
// Threads: the store is shared (std::shared_ptr) and usable from any task of any runtime
// thread; operations must be awaited on a thread of an async runtime (DefaultRuntime).
// A blocking job always runs to its end, also when its caller stops waiting; it keeps the
// pool (and, on the retry paths, its permit) alive until then. Rows of every table but
// `device` are scoped by the store's device id.
//
// Tables of the protocol, app-state and message-secret operations: a batch write or delete
// is one transaction (a failure leaves nothing of it), long lists are cut into statements
// of at most 1,000 bound values; take_sent_message and store_received_tc_token read and
// write under the database's write lock, so that two stores on one file never both take
// one message; times are written as 64-bit Unix seconds. The LID mapping table needs the
// account's `device` row (create) and goes with it; another process may read it at any
// time (write-ahead log).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oriel/store/traits.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/semaphore.hpp"
#include "oriel_sqlite_storage/connection_pool.hpp"

namespace oriel_sqlite_storage {

namespace detail {
class KnownAbsent;
}

using oriel::store::Bytes;
using oriel::store::StoreError;
using oriel::store::StoreResult;
using oriel::store::StoreTask;

struct SqliteStoreConfig {
  std::string path;
  std::uint32_t pool_size = 1;       // 0 counts as 1
  std::uint32_t read_pool_size = 0;  // 0: no read pool
  std::chrono::nanoseconds busy_timeout = std::chrono::seconds(30);
  std::uint32_t cache_size_kib = 512;
  Synchronous synchronous = Synchronous::Normal;
  std::optional<std::uint64_t> mmap_size;
  std::shared_ptr<const ConnectionInit> connection_init;
  // Run once on the first connection, before the file is switched to write-ahead logging
  // or migrated: a file it refuses is closed as it was found, and the open ends in
  // StoreError::Validation with the refusal's text.
  std::shared_ptr<const ConnectionInit> admit;
  std::int32_t device_id = 1;
  // Test seam: how long a checkout waits for a pooled connection.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
};

// The path without query, fragment and "sqlite://" prefixes; in-memory databases are
// InvalidConfig "Snapshot not supported for in-memory databases".
StoreResult<std::string> parse_database_path(const std::string& path);
// A "file:" URI whose first "cache" parameter is "shared" (ASCII case ignored).
bool is_shared_cache(const std::string& path);
// busy_timeout as whole milliseconds: 0 stays 0, anything else at least 1, at most 2^31-1.
std::uint64_t busy_timeout_millis(std::chrono::nanoseconds d);
// The snapshot name with every character outside [A-Za-z0-9_.-] as "_", empty and ".."
// dot-separated pieces dropped; empty or longer than 100 is InvalidConfig.
StoreResult<std::string> sanitize_snapshot_name(const std::string& name);

class SqliteStore final : public oriel::store::Backend, public std::enable_shared_from_this<SqliteStore> {
 public:
  // The store of the file at `path` with the default settings.
  static StoreTask<std::shared_ptr<SqliteStore>> open(std::string path);
  static StoreTask<std::shared_ptr<SqliteStore>> open(SqliteStoreConfig config);

  const std::string& database_path() const { return database_path_; }
  std::int32_t device_id() const { return device_id_; }
  bool has_read_pool() const { return read_pool_ != nullptr; }
  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  // Makes the commits so far durable now, on the blocking pool, through the writing
  // connection if it is idle (busy: nothing is done). For a close that is near, so the disk
  // works while other things stop: the connections still sync their log as they close, and
  // that sync then finds little left to write.
  boost::asio::awaitable<void> sync_log_ahead();

  // ---- SignalStore ----
  StoreTask<void> put_identity(std::string address, oriel::store::IdentityKeyBytes key) override;
  StoreTask<void> put_identities_batch(
      std::vector<std::pair<std::string, oriel::store::IdentityKeyBytes>> entries) override;
  StoreTask<std::optional<oriel::store::IdentityKeyBytes>> load_identity(std::string address) override;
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

  // ---- AppSyncStore (app_state_tables.cpp) ----
  StoreTask<std::optional<oriel::store::AppStateSyncKey>> get_sync_key(Bytes key_id) override;
  StoreTask<void> set_sync_key(Bytes key_id, oriel::store::AppStateSyncKey key) override;
  StoreTask<oriel::store::HashState> get_version(std::string collection) override;
  StoreTask<void> set_version(std::string collection, oriel::store::HashState state) override;
  StoreTask<void> put_mutation_macs(std::string collection, std::uint64_t version,
                                    std::vector<oriel::store::AppStateMutationMAC> macs) override;
  StoreTask<std::optional<Bytes>> get_mutation_mac(std::string collection, Bytes index_mac) override;
  StoreTask<std::vector<std::pair<Bytes, Bytes>>> get_mutation_macs(std::string collection,
                                                                    std::vector<Bytes> index_macs) override;
  StoreTask<void> delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) override;
  StoreTask<void> clear_mutation_macs(std::string collection) override;
  // One BEGIN IMMEDIATE transaction, retried while the database is busy.
  StoreTask<void> apply_app_state_step(std::string collection, oriel::store::AppStateStep step) override;
  StoreTask<std::vector<oriel::store::PendingAppStateMutation>> pending_app_state_mutations(std::string collection) override;
  StoreTask<void> ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) override;
  StoreTask<std::optional<Bytes>> get_latest_sync_key_id() override;

  // ---- ProtocolStore (protocol_tables.cpp, message_tables.cpp) ----
  StoreTask<std::vector<std::pair<std::string, bool>>> get_sender_key_devices(std::string group) override;
  StoreTask<void> set_sender_key_status(std::string group, std::vector<std::pair<std::string, bool>> entries) override;
  StoreTask<void> clear_sender_key_devices(std::string group) override;
  StoreTask<void> delete_sender_key_device_rows(std::vector<std::string> devices) override;
  StoreTask<void> clear_all_sender_key_devices() override;
  StoreTask<std::optional<oriel::store::LidPnMappingEntry>> get_lid_mapping(std::string lid) override;
  StoreTask<std::optional<oriel::store::LidPnMappingEntry>> get_pn_mapping(std::string phone_number) override;
  StoreTask<void> put_lid_mapping(oriel::store::LidPnMappingEntry entry) override;
  StoreTask<void> put_lid_mappings(std::vector<oriel::store::LidPnMappingEntry> entries) override;
  StoreTask<std::vector<oriel::store::LidPnMappingEntry>> get_all_lid_mappings() override;
  StoreTask<void> save_base_key(std::string address, std::string message_id, Bytes base_key) override;
  StoreTask<bool> has_same_base_key(std::string address, std::string message_id, Bytes base_key) override;
  StoreTask<void> delete_base_key(std::string address, std::string message_id) override;
  StoreTask<void> update_device_list(oriel::store::DeviceListRecord record) override;
  StoreTask<void> update_device_lists(std::vector<oriel::store::DeviceListRecord> records) override;
  StoreTask<std::optional<oriel::store::DeviceListRecord>> get_devices(std::string user) override;
  StoreTask<void> delete_devices(std::string user) override;
  StoreTask<void> delete_devices_batch(std::vector<std::string> users) override;
  StoreTask<std::optional<Bytes>> get_group_metadata(std::string group) override;
  StoreTask<void> put_group_metadata(std::string group, Bytes metadata) override;
  StoreTask<void> delete_group_metadata(std::string group) override;
  StoreTask<std::optional<oriel::store::TcTokenEntry>> get_tc_token(std::string jid) override;
  StoreTask<void> put_tc_token(std::string jid, oriel::store::TcTokenEntry entry) override;
  StoreTask<void> delete_tc_token(std::string jid) override;
  StoreTask<std::vector<std::string>> get_all_tc_token_jids() override;
  StoreTask<std::uint32_t> delete_expired_tc_tokens(std::int64_t token_cutoff, std::int64_t sender_cutoff) override;
  StoreTask<void> touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) override;
  StoreTask<void> store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) override;
  StoreTask<void> store_sent_message(std::string chat, std::string message_id, Bytes payload) override;
  StoreTask<std::optional<Bytes>> take_sent_message(std::string chat, std::string message_id) override;
  StoreTask<std::uint32_t> delete_expired_sent_messages(std::int64_t cutoff) override;
  StoreTask<void> store_pending_inbound(std::string chat, std::string sender, std::string id, Bytes message) override;
  StoreTask<std::optional<Bytes>> get_pending_inbound(std::string chat, std::string sender, std::string id) override;
  StoreTask<void> delete_pending_inbound(std::string chat, std::string sender, std::string id) override;
  StoreTask<std::uint32_t> delete_expired_pending_inbound(std::int64_t cutoff) override;
  StoreTask<void> store_pending_inbound_batch(std::vector<oriel::store::PendingInboundRow> rows) override;
  StoreTask<void> delete_pending_inbound_batch(std::vector<oriel::store::PendingInboundKey> keys) override;

  // ---- MsgSecretStore (message_tables.cpp) ----
  StoreTask<void> put_msg_secret(std::string chat, std::string sender, Bytes secret, std::string message_id) override;
  StoreTask<std::uint64_t> put_msg_secrets(std::vector<oriel::store::MsgSecretEntry> entries) override;
  StoreTask<std::optional<Bytes>> get_msg_secret(std::string chat, std::string sender, std::string message_id) override;
  StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> get_msg_secret_with_ts(std::string chat, std::string sender,
                                                                                  std::string message_id) override;
  StoreTask<std::uint32_t> delete_expired_msg_secrets(std::int64_t now) override;

  // ---- HistorySyncStore (history_sync_tables.cpp) ----
  StoreTask<bool> put_pending_history_sync(oriel::store::PendingHistorySync row) override;
  StoreTask<std::optional<oriel::store::PendingHistorySync>> get_pending_history_sync(std::string id) override;
  StoreTask<std::vector<std::string>> pending_history_sync_ids() override;
  StoreTask<void> update_pending_history_sync(std::string id, std::uint32_t attempts, bool receipt_sent,
                                              std::int64_t refused_at) override;
  StoreTask<void> delete_pending_history_sync(std::string id) override;
  StoreTask<std::uint64_t> count_pending_history_syncs() override;
  StoreTask<void> mark_history_sync_applied(oriel::store::AppliedHistorySync record, std::uint32_t keep) override;
  StoreTask<bool> history_sync_applied(std::string id, Bytes file_sha256) override;
  StoreTask<std::uint32_t> delete_applied_history_syncs_before(std::int64_t cutoff) override;

  // ---- DeviceStore ----
  StoreTask<void> save(std::shared_ptr<const oriel::store::Device> device) override;
  StoreTask<std::optional<oriel::store::Device>> load() override;
  StoreTask<bool> exists() override;
  StoreTask<std::int32_t> create() override;
  StoreTask<void> snapshot_db(std::string name, std::optional<Bytes> extra) override;
  StoreTask<oriel::store::StorageResourceReport> resource_report() override;

  // A 64-byte blob (private key, then public key) as a key pair; the private half clamped.
  static StoreResult<oriel_signal::KeyPair> deserialize_keypair(std::span<const std::uint8_t> bytes);

  // Implementation detail, public for the source file's helpers: how a failed attempt of
  // a retrying operation is logged.
  enum class RetryLog : std::uint8_t { Op, Session, Identity, Silent };
  // Where a job may run: at once on the calling thread when nothing has to be waited for
  // (a few rows), or always in a blocking job (long batches, scans, copies of the file,
  // which would hold a runtime thread too long).
  enum class Run : std::uint8_t { AtOnceIfFree, OnPool };

 private:
  SqliteStore() = default;

  // The outcome of a job run at once, and whether the write-ahead log is due a checkpoint.
  template <class R>
  struct Now {
    R result;
    bool checkpoint = false;
  };
  template <class F>
  auto try_now(F& job, bool take_permit, Run run) -> std::optional<Now<std::invoke_result_t<F&, Connection&>>>;
  // A passive checkpoint on the blocking pool; its failure changes nothing.
  boost::asio::awaitable<void> checkpoint_wal();
  template <class F>
  auto direct(F job, Run run = Run::AtOnceIfFree)
      -> StoreTask<typename std::invoke_result_t<F&, Connection&>::value_type>;
  template <class F>
  auto with_semaphore(F job, Run run = Run::AtOnceIfFree)
      -> StoreTask<typename std::invoke_result_t<F&, Connection&>::value_type>;
  template <class F>
  auto with_retry(const char* op, RetryLog style, F job, Run run = Run::AtOnceIfFree)
      -> StoreTask<typename std::invoke_result_t<F&, Connection&>::value_type>;
  // The JID texts of the device row that did not parse at the last load; written back by
  // save while the record has no value of its own for that column.
  struct KeptJids {
    std::optional<std::string> lid;
    std::optional<std::string> pn;
  };

  std::string database_path_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<oriel_core::sync::Semaphore> semaphore_;
  std::shared_ptr<ConnectionPool> read_pool_;
  std::int32_t device_id_ = 1;
  // Jobs may run at once on the calling thread: write-ahead logging, and commits that do not
  // wait for the disk (synchronous below FULL).
  bool run_now_ = false;
  oriel_core::runtime_impl::DefaultRuntime rt_;
  std::mutex kept_mutex_;
  KeptJids kept_;
  // Device-list users whose rows this store deleted and has not written since.
  std::shared_ptr<detail::KnownAbsent> absent_devices_;
};

}  // namespace oriel_sqlite_storage
