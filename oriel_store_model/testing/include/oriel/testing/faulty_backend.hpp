/*
 * Wraps a store backend in another of the same interface, so that a test can count, fail or hold
 * up store operations without touching the store under test. An operation goes through guarded,
 * which first awaits gate with the operation's name; a fault from gate ends the call there,
 * otherwise the inner operation starts and its result is handed back. The control methods and gate
 * meet in the rules, counters and stalled names kept under m_, and released_ wakes waiting calls.
 * Operations are told apart by plain strings, so a misspelled name still compiles.
 */
#pragma once

// A Backend decorator for failure injection: it forwards every operation to an inner
// backend, counting calls per operation, and on request fails a chosen call with a given
// StoreError or holds calls until released (a stalled store). Rules and stalls may be
// changed from any thread while calls run.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oriel/store/traits.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::testing {

using store::Bytes;
using store::StoreError;
using store::StoreResult;
using store::StoreTask;

// Running tasks reach the members through this, so the object has to outlive any task it has
// started, above all one that is stalled.
class FaultyBackend : public store::Backend {
 public:
  explicit FaultyBackend(std::shared_ptr<store::Backend> inner);

  // The n-th call (1 = the next one) of `op` from now fails with `error`; an empty `op`
  // counts calls of every operation.
  void fail_nth(std::string op, std::uint64_t n, StoreError error);
  // Every call of `op` (every operation when empty) fails with `error` until cleared.
  void fail_always(std::string op, StoreError error);
  void clear_faults();
  // Calls of `op` wait, before reaching the inner backend, until released. A waiting call
  // that is cancelled ends with operation_aborted.
  void stall(std::string op);
  void release(const std::string& op);
  // Calls of `op` made so far (failed and stalled ones included).
  std::uint64_t calls(const std::string& op) const;
  // Calls of every operation made so far.
  std::uint64_t total_calls() const;
  // Calls made through this pointer go past the gate: they are not counted, and no rule or stall
  // touches them. The reference is to the member itself, so copy the pointer if it must outlive
  // the decorator.
  const std::shared_ptr<store::Backend>& inner() const { return inner_; }

  // The overrides take their arguments by value, so a call held at the gate does not depend on the
  // caller's variables still being there when it is released.
  StoreTask<void> put_identity(std::string address, store::IdentityKeyBytes key) override;
  // A batch counts as one call. If the inner backend splits it into single puts, those run on the
  // inner object and do not come back through this gate, so a rule cannot strike in the middle of
  // a batch.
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
  StoreTask<std::optional<store::AppStateSyncKey>> get_sync_key(Bytes key_id) override;
  StoreTask<void> set_sync_key(Bytes key_id, store::AppStateSyncKey key) override;
  StoreTask<store::HashState> get_version(std::string collection) override;
  StoreTask<void> set_version(std::string collection, store::HashState state) override;
  StoreTask<void> put_mutation_macs(std::string collection, std::uint64_t version,
                                    std::vector<store::AppStateMutationMAC> macs) override;
  StoreTask<std::optional<Bytes>> get_mutation_mac(std::string collection, Bytes index_mac) override;
  StoreTask<std::vector<std::pair<Bytes, Bytes>>> get_mutation_macs(std::string collection,
                                                                    std::vector<Bytes> index_macs) override;
  StoreTask<void> delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) override;
  StoreTask<void> clear_mutation_macs(std::string collection) override;
  // A faulted call stops before the inner step starts, so an injected fault stands for a step of
  // which nothing landed. It cannot leave half of one, such as removed MACs without the new hash
  // state.
  StoreTask<void> apply_app_state_step(std::string collection, store::AppStateStep step) override;
  StoreTask<std::vector<store::PendingAppStateMutation>> pending_app_state_mutations(std::string collection) override;
  StoreTask<void> ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) override;
  StoreTask<std::optional<Bytes>> get_latest_sync_key_id() override;
  StoreTask<std::vector<std::pair<std::string, bool>>> get_sender_key_devices(std::string group) override;
  StoreTask<void> set_sender_key_status(std::string group, std::vector<std::pair<std::string, bool>> entries) override;
  StoreTask<void> clear_sender_key_devices(std::string group) override;
  StoreTask<void> delete_sender_key_device_rows(std::vector<std::string> devices) override;
  StoreTask<void> clear_all_sender_key_devices() override;
  StoreTask<std::optional<store::LidPnMappingEntry>> get_lid_mapping(std::string lid) override;
  StoreTask<std::optional<store::LidPnMappingEntry>> get_pn_mapping(std::string phone_number) override;
  StoreTask<void> put_lid_mapping(store::LidPnMappingEntry entry) override;
  StoreTask<void> put_lid_mappings(std::vector<store::LidPnMappingEntry> entries) override;
  StoreTask<std::vector<store::LidPnMappingEntry>> get_all_lid_mappings() override;
  StoreTask<void> save_base_key(std::string address, std::string message_id, Bytes base_key) override;
  StoreTask<bool> has_same_base_key(std::string address, std::string message_id, Bytes base_key) override;
  StoreTask<void> delete_base_key(std::string address, std::string message_id) override;
  StoreTask<void> update_device_list(store::DeviceListRecord record) override;
  StoreTask<void> update_device_lists(std::vector<store::DeviceListRecord> records) override;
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
  StoreTask<std::uint32_t> delete_expired_tc_tokens(std::int64_t token_cutoff, std::int64_t sender_cutoff) override;
  StoreTask<void> touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) override;
  StoreTask<void> store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) override;
  StoreTask<void> store_sent_message(std::string chat, std::string message_id, Bytes payload) override;
  // The inner take removes what it returns. An injected fault comes before it, so the payload
  // stays stored and a retry can still fetch it.
  StoreTask<std::optional<Bytes>> take_sent_message(std::string chat, std::string message_id) override;
  StoreTask<std::uint32_t> delete_expired_sent_messages(std::int64_t cutoff) override;
  StoreTask<void> store_pending_inbound(std::string chat, std::string sender, std::string id, Bytes message) override;
  StoreTask<std::optional<Bytes>> get_pending_inbound(std::string chat, std::string sender, std::string id) override;
  StoreTask<void> delete_pending_inbound(std::string chat, std::string sender, std::string id) override;
  StoreTask<std::uint32_t> delete_expired_pending_inbound(std::int64_t cutoff) override;
  StoreTask<void> store_pending_inbound_batch(std::vector<store::PendingInboundRow> rows) override;
  StoreTask<void> delete_pending_inbound_batch(std::vector<store::PendingInboundKey> keys) override;
  StoreTask<void> put_msg_secret(std::string chat, std::string sender, Bytes secret, std::string message_id) override;
  StoreTask<std::uint64_t> put_msg_secrets(std::vector<store::MsgSecretEntry> entries) override;
  StoreTask<std::optional<Bytes>> get_msg_secret(std::string chat, std::string sender, std::string message_id) override;
  StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> get_msg_secret_with_ts(std::string chat, std::string sender,
                                                                                  std::string message_id) override;
  StoreTask<std::uint32_t> delete_expired_msg_secrets(std::int64_t now) override;
  StoreTask<bool> put_pending_history_sync(store::PendingHistorySync row) override;
  StoreTask<std::optional<store::PendingHistorySync>> get_pending_history_sync(std::string id) override;
  StoreTask<std::vector<std::string>> pending_history_sync_ids() override;
  StoreTask<void> update_pending_history_sync(std::string id, std::uint32_t attempts, bool receipt_sent,
                                              std::int64_t refused_at) override;
  StoreTask<void> delete_pending_history_sync(std::string id) override;
  StoreTask<std::uint64_t> count_pending_history_syncs() override;
  StoreTask<void> mark_history_sync_applied(store::AppliedHistorySync record, std::uint32_t keep) override;
  StoreTask<bool> history_sync_applied(std::string id, Bytes file_sha256) override;
  StoreTask<std::uint32_t> delete_applied_history_syncs_before(std::int64_t cutoff) override;
  StoreTask<void> save(std::shared_ptr<const store::Device> device) override;
  StoreTask<std::optional<store::Device>> load() override;
  StoreTask<bool> exists() override;
  StoreTask<std::int32_t> create() override;
  StoreTask<void> snapshot_db(std::string name, std::optional<Bytes> extra) override;
  StoreTask<store::StorageResourceReport> resource_report() override;

 private:
  // One armed fault. A rule has its own counter, so two rules for the same operation can be armed
  // at different times and still count from their own start.
  struct Rule {
    std::string op;
    std::uint64_t nth = 0;  // 0: always
    // Counts from the arming of the rule, not from the construction of the backend. If five calls
    // were made before a rule with nth = 2 was armed, the rule means the seventh call overall.
    std::uint64_t seen = 0;
    // A rule that applies to more than one call has to hand out copies and keep this one, because
    // guarded moves from the error it receives.
    StoreError error;
  };
  // An empty optional lets guarded go on; an error ends the operation. The name is taken by value
  // so that it lives in the coroutine frame while the call waits.
  boost::asio::awaitable<std::optional<StoreError>> gate(std::string op);
  // Passes the gate of `op`, then runs `call` (which starts the inner operation).
  template <class T, class Call>
  StoreTask<T> guarded(const char* op, Call call) {
    // The inner operation has not been created yet, so a call that is stalled or cancelled here
    // leaves the inner backend untouched.
    auto fault = co_await gate(op);
    if (fault) co_return std::unexpected(std::move(*fault));
    // Since call is a by-value parameter, it lives in this coroutine's frame, and whatever it
    // captured stays valid until the inner operation ends. Errors of the inner backend pass
    // through unchanged.
    co_return co_await call();
  }
  // A wake-up through released_ does not say which operation was released, so a waiter has to ask
  // this again and go back to waiting while its own name is still held.
  bool is_stalled(const std::string& op) const;

  std::shared_ptr<store::Backend> inner_;
  // A std::mutex must be unlocked by the thread that locked it, and a coroutine may resume on
  // another thread, so no lock may be held across a co_await. It is mutable so that const readers
  // such as calls can lock it.
  mutable std::mutex m_;
  std::vector<Rule> rules_;
  std::map<std::string, std::uint64_t> calls_;
  std::set<std::string> stalled_;
  // One notifier serves the stalls of all operations. Shared ownership lets a waiting call keep
  // its own reference while m_ is unlocked.
  std::shared_ptr<oriel_core::sync::Notify> released_ = std::make_shared<oriel_core::sync::Notify>();
};

}  // namespace oriel::testing
