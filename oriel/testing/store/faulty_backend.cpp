#include "oriel/testing/faulty_backend.hpp"

#include <algorithm>

// GCC 12 takes the sized delete of an inlined Asio coroutine frame for a mismatched one
// (the frame comes from Asio's own allocation operator); the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::testing {

FaultyBackend::FaultyBackend(std::shared_ptr<store::Backend> inner) : inner_(std::move(inner)) {}

void FaultyBackend::fail_nth(std::string op, std::uint64_t n, StoreError error) {
  std::lock_guard lk(m_);
  rules_.push_back(Rule{std::move(op), n, 0, std::move(error)});
}

void FaultyBackend::fail_always(std::string op, StoreError error) {
  std::lock_guard lk(m_);
  rules_.push_back(Rule{std::move(op), 0, 0, std::move(error)});
}

void FaultyBackend::clear_faults() {
  std::lock_guard lk(m_);
  rules_.clear();
}

void FaultyBackend::stall(std::string op) {
  std::lock_guard lk(m_);
  stalled_.insert(std::move(op));
}

void FaultyBackend::release(const std::string& op) {
  {
    std::lock_guard lk(m_);
    stalled_.erase(op);
  }
  released_->notify_waiters();
}

std::uint64_t FaultyBackend::calls(const std::string& op) const {
  std::lock_guard lk(m_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

bool FaultyBackend::is_stalled(const std::string& op) const {
  std::lock_guard lk(m_);
  return stalled_.contains(op);
}

boost::asio::awaitable<std::optional<StoreError>> FaultyBackend::gate(std::string op) {
  std::optional<StoreError> fault;
  {
    std::lock_guard lk(m_);
    ++calls_[op];
    for (auto& r : rules_) {
      if (!r.op.empty() && r.op != op) continue;
      ++r.seen;
      if (!fault && (r.nth == 0 || r.seen == r.nth)) fault = r.error;
    }
    std::erase_if(rules_, [](const Rule& r) { return r.nth != 0 && r.seen >= r.nth; });
  }
  auto notify = released_;
  for (;;) {
    auto listener = notify->listen();
    if (!is_stalled(op)) break;
    co_await listener.wait();
  }
  co_return fault;
}

StoreTask<void> FaultyBackend::put_identity(std::string address, store::IdentityKeyBytes key) {
  auto fault = co_await gate("put_identity");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_identity(std::move(address), std::move(key));
}

StoreTask<void> FaultyBackend::put_identities_batch(std::vector<std::pair<std::string, store::IdentityKeyBytes>> entries) {
  auto fault = co_await gate("put_identities_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_identities_batch(std::move(entries));
}

StoreTask<std::optional<store::IdentityKeyBytes>> FaultyBackend::load_identity(std::string address) {
  auto fault = co_await gate("load_identity");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->load_identity(std::move(address));
}

StoreTask<void> FaultyBackend::delete_identity(std::string address) {
  auto fault = co_await gate("delete_identity");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_identity(std::move(address));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_session(std::string address) {
  auto fault = co_await gate("get_session");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_session(std::move(address));
}

StoreTask<void> FaultyBackend::put_session(std::string address, Bytes record) {
  auto fault = co_await gate("put_session");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_session(std::move(address), std::move(record));
}

StoreTask<void> FaultyBackend::put_sessions_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  auto fault = co_await gate("put_sessions_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_sessions_batch(std::move(entries));
}

StoreTask<void> FaultyBackend::delete_session(std::string address) {
  auto fault = co_await gate("delete_session");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_session(std::move(address));
}

StoreTask<bool> FaultyBackend::has_session(std::string address) {
  auto fault = co_await gate("has_session");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->has_session(std::move(address));
}

StoreTask<bool> FaultyBackend::has_signal_state_for_user(std::string user) {
  auto fault = co_await gate("has_signal_state_for_user");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->has_signal_state_for_user(std::move(user));
}

StoreTask<void> FaultyBackend::store_prekey(std::uint32_t id, Bytes record, bool uploaded) {
  auto fault = co_await gate("store_prekey");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_prekey(id, std::move(record), uploaded);
}

StoreTask<void> FaultyBackend::store_prekeys_batch(std::vector<std::pair<std::uint32_t, Bytes>> entries, bool uploaded) {
  auto fault = co_await gate("store_prekeys_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_prekeys_batch(std::move(entries), uploaded);
}

StoreTask<std::optional<Bytes>> FaultyBackend::load_prekey(std::uint32_t id) {
  auto fault = co_await gate("load_prekey");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->load_prekey(id);
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> FaultyBackend::load_prekeys_batch(std::vector<std::uint32_t> ids) {
  auto fault = co_await gate("load_prekeys_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->load_prekeys_batch(std::move(ids));
}

StoreTask<void> FaultyBackend::mark_prekeys_uploaded(std::vector<std::uint32_t> ids) {
  auto fault = co_await gate("mark_prekeys_uploaded");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->mark_prekeys_uploaded(std::move(ids));
}

StoreTask<void> FaultyBackend::remove_prekey(std::uint32_t id) {
  auto fault = co_await gate("remove_prekey");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->remove_prekey(id);
}

StoreTask<std::uint32_t> FaultyBackend::get_max_prekey_id() {
  auto fault = co_await gate("get_max_prekey_id");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_max_prekey_id();
}

StoreTask<void> FaultyBackend::store_signed_prekey(std::uint32_t id, Bytes record) {
  auto fault = co_await gate("store_signed_prekey");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_signed_prekey(id, std::move(record));
}

StoreTask<std::optional<Bytes>> FaultyBackend::load_signed_prekey(std::uint32_t id) {
  auto fault = co_await gate("load_signed_prekey");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->load_signed_prekey(id);
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> FaultyBackend::load_all_signed_prekeys() {
  auto fault = co_await gate("load_all_signed_prekeys");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->load_all_signed_prekeys();
}

StoreTask<void> FaultyBackend::remove_signed_prekey(std::uint32_t id) {
  auto fault = co_await gate("remove_signed_prekey");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->remove_signed_prekey(id);
}

StoreTask<void> FaultyBackend::put_sender_key(std::string address, Bytes record) {
  auto fault = co_await gate("put_sender_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_sender_key(std::move(address), std::move(record));
}

StoreTask<void> FaultyBackend::put_sender_keys_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  auto fault = co_await gate("put_sender_keys_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_sender_keys_batch(std::move(entries));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_sender_key(std::string address) {
  auto fault = co_await gate("get_sender_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_sender_key(std::move(address));
}

StoreTask<void> FaultyBackend::delete_sender_key(std::string address) {
  auto fault = co_await gate("delete_sender_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_sender_key(std::move(address));
}

StoreTask<std::optional<store::AppStateSyncKey>> FaultyBackend::get_sync_key(Bytes key_id) {
  auto fault = co_await gate("get_sync_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_sync_key(std::move(key_id));
}

StoreTask<void> FaultyBackend::set_sync_key(Bytes key_id, store::AppStateSyncKey key) {
  auto fault = co_await gate("set_sync_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->set_sync_key(std::move(key_id), std::move(key));
}

StoreTask<store::HashState> FaultyBackend::get_version(std::string collection) {
  auto fault = co_await gate("get_version");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_version(std::move(collection));
}

StoreTask<void> FaultyBackend::set_version(std::string collection, store::HashState state) {
  auto fault = co_await gate("set_version");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->set_version(std::move(collection), std::move(state));
}

StoreTask<void> FaultyBackend::put_mutation_macs(std::string collection, std::uint64_t version, std::vector<store::AppStateMutationMAC> macs) {
  auto fault = co_await gate("put_mutation_macs");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_mutation_macs(std::move(collection), version, std::move(macs));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_mutation_mac(std::string collection, Bytes index_mac) {
  auto fault = co_await gate("get_mutation_mac");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_mutation_mac(std::move(collection), std::move(index_mac));
}

StoreTask<std::vector<std::pair<Bytes, Bytes>>> FaultyBackend::get_mutation_macs(std::string collection, std::vector<Bytes> index_macs) {
  auto fault = co_await gate("get_mutation_macs");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_mutation_macs(std::move(collection), std::move(index_macs));
}

StoreTask<void> FaultyBackend::delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) {
  auto fault = co_await gate("delete_mutation_macs");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_mutation_macs(std::move(collection), std::move(index_macs));
}

StoreTask<void> FaultyBackend::clear_mutation_macs(std::string collection) {
  auto fault = co_await gate("clear_mutation_macs");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->clear_mutation_macs(std::move(collection));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_latest_sync_key_id() {
  auto fault = co_await gate("get_latest_sync_key_id");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_latest_sync_key_id();
}

StoreTask<std::vector<std::pair<std::string, bool>>> FaultyBackend::get_sender_key_devices(std::string group) {
  auto fault = co_await gate("get_sender_key_devices");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_sender_key_devices(std::move(group));
}

StoreTask<void> FaultyBackend::set_sender_key_status(std::string group, std::vector<std::pair<std::string, bool>> entries) {
  auto fault = co_await gate("set_sender_key_status");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->set_sender_key_status(std::move(group), std::move(entries));
}

StoreTask<void> FaultyBackend::clear_sender_key_devices(std::string group) {
  auto fault = co_await gate("clear_sender_key_devices");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->clear_sender_key_devices(std::move(group));
}

StoreTask<void> FaultyBackend::delete_sender_key_device_rows(std::vector<std::string> devices) {
  auto fault = co_await gate("delete_sender_key_device_rows");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_sender_key_device_rows(std::move(devices));
}

StoreTask<void> FaultyBackend::clear_all_sender_key_devices() {
  auto fault = co_await gate("clear_all_sender_key_devices");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->clear_all_sender_key_devices();
}

StoreTask<std::optional<store::LidPnMappingEntry>> FaultyBackend::get_lid_mapping(std::string lid) {
  auto fault = co_await gate("get_lid_mapping");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_lid_mapping(std::move(lid));
}

StoreTask<std::optional<store::LidPnMappingEntry>> FaultyBackend::get_pn_mapping(std::string phone_number) {
  auto fault = co_await gate("get_pn_mapping");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_pn_mapping(std::move(phone_number));
}

StoreTask<void> FaultyBackend::put_lid_mapping(store::LidPnMappingEntry entry) {
  auto fault = co_await gate("put_lid_mapping");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_lid_mapping(std::move(entry));
}

StoreTask<void> FaultyBackend::put_lid_mappings(std::vector<store::LidPnMappingEntry> entries) {
  auto fault = co_await gate("put_lid_mappings");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_lid_mappings(std::move(entries));
}

StoreTask<std::vector<store::LidPnMappingEntry>> FaultyBackend::get_all_lid_mappings() {
  auto fault = co_await gate("get_all_lid_mappings");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_all_lid_mappings();
}

StoreTask<void> FaultyBackend::save_base_key(std::string address, std::string message_id, Bytes base_key) {
  auto fault = co_await gate("save_base_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->save_base_key(std::move(address), std::move(message_id), std::move(base_key));
}

StoreTask<bool> FaultyBackend::has_same_base_key(std::string address, std::string message_id, Bytes base_key) {
  auto fault = co_await gate("has_same_base_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->has_same_base_key(std::move(address), std::move(message_id), std::move(base_key));
}

StoreTask<void> FaultyBackend::delete_base_key(std::string address, std::string message_id) {
  auto fault = co_await gate("delete_base_key");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_base_key(std::move(address), std::move(message_id));
}

StoreTask<void> FaultyBackend::update_device_list(store::DeviceListRecord record) {
  auto fault = co_await gate("update_device_list");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->update_device_list(std::move(record));
}

StoreTask<void> FaultyBackend::update_device_lists(std::vector<store::DeviceListRecord> records) {
  auto fault = co_await gate("update_device_lists");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->update_device_lists(std::move(records));
}

StoreTask<std::optional<store::DeviceListRecord>> FaultyBackend::get_devices(std::string user) {
  auto fault = co_await gate("get_devices");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_devices(std::move(user));
}

StoreTask<void> FaultyBackend::delete_devices(std::string user) {
  auto fault = co_await gate("delete_devices");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_devices(std::move(user));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_group_metadata(std::string group) {
  auto fault = co_await gate("get_group_metadata");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_group_metadata(std::move(group));
}

StoreTask<void> FaultyBackend::put_group_metadata(std::string group, Bytes metadata) {
  auto fault = co_await gate("put_group_metadata");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_group_metadata(std::move(group), std::move(metadata));
}

StoreTask<void> FaultyBackend::delete_group_metadata(std::string group) {
  auto fault = co_await gate("delete_group_metadata");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_group_metadata(std::move(group));
}

StoreTask<std::optional<store::TcTokenEntry>> FaultyBackend::get_tc_token(std::string jid) {
  auto fault = co_await gate("get_tc_token");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_tc_token(std::move(jid));
}

StoreTask<void> FaultyBackend::put_tc_token(std::string jid, store::TcTokenEntry entry) {
  auto fault = co_await gate("put_tc_token");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_tc_token(std::move(jid), std::move(entry));
}

StoreTask<void> FaultyBackend::delete_tc_token(std::string jid) {
  auto fault = co_await gate("delete_tc_token");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_tc_token(std::move(jid));
}

StoreTask<std::vector<std::string>> FaultyBackend::get_all_tc_token_jids() {
  auto fault = co_await gate("get_all_tc_token_jids");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_all_tc_token_jids();
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_tc_tokens(std::int64_t token_cutoff, std::int64_t sender_cutoff) {
  auto fault = co_await gate("delete_expired_tc_tokens");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_expired_tc_tokens(token_cutoff, sender_cutoff);
}

StoreTask<void> FaultyBackend::touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) {
  auto fault = co_await gate("touch_tc_token_sender_timestamp");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->touch_tc_token_sender_timestamp(std::move(jid), timestamp);
}

StoreTask<void> FaultyBackend::store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) {
  auto fault = co_await gate("store_received_tc_token");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_received_tc_token(std::move(jid), std::move(token), timestamp);
}

StoreTask<void> FaultyBackend::store_sent_message(std::string chat, std::string message_id, Bytes payload) {
  auto fault = co_await gate("store_sent_message");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_sent_message(std::move(chat), std::move(message_id), std::move(payload));
}

StoreTask<std::optional<Bytes>> FaultyBackend::take_sent_message(std::string chat, std::string message_id) {
  auto fault = co_await gate("take_sent_message");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->take_sent_message(std::move(chat), std::move(message_id));
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_sent_messages(std::int64_t cutoff) {
  auto fault = co_await gate("delete_expired_sent_messages");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_expired_sent_messages(cutoff);
}

StoreTask<void> FaultyBackend::store_pending_inbound(std::string chat, std::string sender, std::string id, Bytes message) {
  auto fault = co_await gate("store_pending_inbound");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_pending_inbound(std::move(chat), std::move(sender), std::move(id), std::move(message));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_pending_inbound(std::string chat, std::string sender, std::string id) {
  auto fault = co_await gate("get_pending_inbound");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_pending_inbound(std::move(chat), std::move(sender), std::move(id));
}

StoreTask<void> FaultyBackend::delete_pending_inbound(std::string chat, std::string sender, std::string id) {
  auto fault = co_await gate("delete_pending_inbound");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_pending_inbound(std::move(chat), std::move(sender), std::move(id));
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_pending_inbound(std::int64_t cutoff) {
  auto fault = co_await gate("delete_expired_pending_inbound");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_expired_pending_inbound(cutoff);
}

StoreTask<void> FaultyBackend::store_pending_inbound_batch(std::vector<store::PendingInboundRow> rows) {
  auto fault = co_await gate("store_pending_inbound_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->store_pending_inbound_batch(std::move(rows));
}

StoreTask<void> FaultyBackend::delete_pending_inbound_batch(std::vector<store::PendingInboundKey> keys) {
  auto fault = co_await gate("delete_pending_inbound_batch");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_pending_inbound_batch(std::move(keys));
}

StoreTask<void> FaultyBackend::put_msg_secret(std::string chat, std::string sender, Bytes secret, std::string message_id) {
  auto fault = co_await gate("put_msg_secret");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_msg_secret(std::move(chat), std::move(sender), std::move(secret), std::move(message_id));
}

StoreTask<std::uint64_t> FaultyBackend::put_msg_secrets(std::vector<store::MsgSecretEntry> entries) {
  auto fault = co_await gate("put_msg_secrets");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->put_msg_secrets(std::move(entries));
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_msg_secret(std::string chat, std::string sender, std::string message_id) {
  auto fault = co_await gate("get_msg_secret");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_msg_secret(std::move(chat), std::move(sender), std::move(message_id));
}

StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> FaultyBackend::get_msg_secret_with_ts(std::string chat, std::string sender, std::string message_id) {
  auto fault = co_await gate("get_msg_secret_with_ts");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->get_msg_secret_with_ts(std::move(chat), std::move(sender), std::move(message_id));
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_msg_secrets(std::int64_t now) {
  auto fault = co_await gate("delete_expired_msg_secrets");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->delete_expired_msg_secrets(now);
}

StoreTask<void> FaultyBackend::save(std::shared_ptr<const store::Device> device) {
  auto fault = co_await gate("save");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->save(std::move(device));
}

StoreTask<std::optional<store::Device>> FaultyBackend::load() {
  auto fault = co_await gate("load");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->load();
}

StoreTask<bool> FaultyBackend::exists() {
  auto fault = co_await gate("exists");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->exists();
}

StoreTask<std::int32_t> FaultyBackend::create() {
  auto fault = co_await gate("create");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->create();
}

StoreTask<void> FaultyBackend::snapshot_db(std::string name, std::optional<Bytes> extra) {
  auto fault = co_await gate("snapshot_db");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->snapshot_db(std::move(name), std::move(extra));
}

StoreTask<store::StorageResourceReport> FaultyBackend::resource_report() {
  auto fault = co_await gate("resource_report");
  if (fault) co_return std::unexpected(std::move(*fault));
  co_return co_await inner_->resource_report();
}

}  // namespace oriel::testing
