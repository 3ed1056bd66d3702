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

std::uint64_t FaultyBackend::total_calls() const {
  std::lock_guard lk(m_);
  std::uint64_t n = 0;
  for (const auto& [op, c] : calls_) n += c;
  return n;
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
  return guarded<void>("put_identity", [this, address = std::move(address), key = std::move(key)]() mutable {
    return inner_->put_identity(std::move(address), std::move(key));
  });
}

StoreTask<void> FaultyBackend::put_identities_batch(
    std::vector<std::pair<std::string, store::IdentityKeyBytes>> entries) {
  return guarded<void>("put_identities_batch", [this, entries = std::move(entries)]() mutable {
    return inner_->put_identities_batch(std::move(entries));
  });
}

StoreTask<std::optional<store::IdentityKeyBytes>> FaultyBackend::load_identity(std::string address) {
  return guarded<std::optional<store::IdentityKeyBytes>>(
      "load_identity",
      [this, address = std::move(address)]() mutable { return inner_->load_identity(std::move(address)); });
}

StoreTask<void> FaultyBackend::delete_identity(std::string address) {
  return guarded<void>("delete_identity", [this, address = std::move(address)]() mutable {
    return inner_->delete_identity(std::move(address));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_session(std::string address) {
  return guarded<std::optional<Bytes>>("get_session", [this, address = std::move(address)]() mutable {
    return inner_->get_session(std::move(address));
  });
}

StoreTask<void> FaultyBackend::put_session(std::string address, Bytes record) {
  return guarded<void>("put_session", [this, address = std::move(address), record = std::move(record)]() mutable {
    return inner_->put_session(std::move(address), std::move(record));
  });
}

StoreTask<void> FaultyBackend::put_sessions_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  return guarded<void>("put_sessions_batch", [this, entries = std::move(entries)]() mutable {
    return inner_->put_sessions_batch(std::move(entries));
  });
}

StoreTask<void> FaultyBackend::delete_session(std::string address) {
  return guarded<void>("delete_session", [this, address = std::move(address)]() mutable {
    return inner_->delete_session(std::move(address));
  });
}

StoreTask<bool> FaultyBackend::has_session(std::string address) {
  return guarded<bool>("has_session", [this, address = std::move(address)]() mutable {
    return inner_->has_session(std::move(address));
  });
}

StoreTask<bool> FaultyBackend::has_signal_state_for_user(std::string user) {
  return guarded<bool>("has_signal_state_for_user", [this, user = std::move(user)]() mutable {
    return inner_->has_signal_state_for_user(std::move(user));
  });
}

StoreTask<void> FaultyBackend::store_prekey(std::uint32_t id, Bytes record, bool uploaded) {
  return guarded<void>("store_prekey", [this, id, record = std::move(record), uploaded]() mutable {
    return inner_->store_prekey(id, std::move(record), uploaded);
  });
}

StoreTask<void> FaultyBackend::store_prekeys_batch(std::vector<std::pair<std::uint32_t, Bytes>> entries,
                                                   bool uploaded) {
  return guarded<void>("store_prekeys_batch", [this, entries = std::move(entries), uploaded]() mutable {
    return inner_->store_prekeys_batch(std::move(entries), uploaded);
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::load_prekey(std::uint32_t id) {
  return guarded<std::optional<Bytes>>("load_prekey", [this, id]() mutable { return inner_->load_prekey(id); });
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> FaultyBackend::load_prekeys_batch(
    std::vector<std::uint32_t> ids) {
  return guarded<std::vector<std::pair<std::uint32_t, Bytes>>>(
      "load_prekeys_batch",
      [this, ids = std::move(ids)]() mutable { return inner_->load_prekeys_batch(std::move(ids)); });
}

StoreTask<void> FaultyBackend::mark_prekeys_uploaded(std::vector<std::uint32_t> ids) {
  return guarded<void>("mark_prekeys_uploaded", [this, ids = std::move(ids)]() mutable {
    return inner_->mark_prekeys_uploaded(std::move(ids));
  });
}

StoreTask<void> FaultyBackend::remove_prekey(std::uint32_t id) {
  return guarded<void>("remove_prekey", [this, id]() mutable { return inner_->remove_prekey(id); });
}

StoreTask<std::uint32_t> FaultyBackend::get_max_prekey_id() {
  return guarded<std::uint32_t>("get_max_prekey_id", [this]() mutable { return inner_->get_max_prekey_id(); });
}

StoreTask<void> FaultyBackend::store_signed_prekey(std::uint32_t id, Bytes record) {
  return guarded<void>("store_signed_prekey", [this, id, record = std::move(record)]() mutable {
    return inner_->store_signed_prekey(id, std::move(record));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::load_signed_prekey(std::uint32_t id) {
  return guarded<std::optional<Bytes>>("load_signed_prekey",
                                       [this, id]() mutable { return inner_->load_signed_prekey(id); });
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> FaultyBackend::load_all_signed_prekeys() {
  return guarded<std::vector<std::pair<std::uint32_t, Bytes>>>(
      "load_all_signed_prekeys", [this]() mutable { return inner_->load_all_signed_prekeys(); });
}

StoreTask<void> FaultyBackend::remove_signed_prekey(std::uint32_t id) {
  return guarded<void>("remove_signed_prekey", [this, id]() mutable { return inner_->remove_signed_prekey(id); });
}

StoreTask<void> FaultyBackend::put_sender_key(std::string address, Bytes record) {
  return guarded<void>("put_sender_key", [this, address = std::move(address), record = std::move(record)]() mutable {
    return inner_->put_sender_key(std::move(address), std::move(record));
  });
}

StoreTask<void> FaultyBackend::put_sender_keys_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  return guarded<void>("put_sender_keys_batch", [this, entries = std::move(entries)]() mutable {
    return inner_->put_sender_keys_batch(std::move(entries));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_sender_key(std::string address) {
  return guarded<std::optional<Bytes>>("get_sender_key", [this, address = std::move(address)]() mutable {
    return inner_->get_sender_key(std::move(address));
  });
}

StoreTask<void> FaultyBackend::delete_sender_key(std::string address) {
  return guarded<void>("delete_sender_key", [this, address = std::move(address)]() mutable {
    return inner_->delete_sender_key(std::move(address));
  });
}

StoreTask<std::optional<store::AppStateSyncKey>> FaultyBackend::get_sync_key(Bytes key_id) {
  return guarded<std::optional<store::AppStateSyncKey>>(
      "get_sync_key", [this, key_id = std::move(key_id)]() mutable { return inner_->get_sync_key(std::move(key_id)); });
}

StoreTask<void> FaultyBackend::set_sync_key(Bytes key_id, store::AppStateSyncKey key) {
  return guarded<void>("set_sync_key", [this, key_id = std::move(key_id), key = std::move(key)]() mutable {
    return inner_->set_sync_key(std::move(key_id), std::move(key));
  });
}

StoreTask<store::HashState> FaultyBackend::get_version(std::string collection) {
  return guarded<store::HashState>("get_version", [this, collection = std::move(collection)]() mutable {
    return inner_->get_version(std::move(collection));
  });
}

StoreTask<void> FaultyBackend::set_version(std::string collection, store::HashState state) {
  return guarded<void>("set_version", [this, collection = std::move(collection), state = std::move(state)]() mutable {
    return inner_->set_version(std::move(collection), std::move(state));
  });
}

StoreTask<void> FaultyBackend::put_mutation_macs(std::string collection, std::uint64_t version,
                                                 std::vector<store::AppStateMutationMAC> macs) {
  return guarded<void>("put_mutation_macs",
                       [this, collection = std::move(collection), version, macs = std::move(macs)]() mutable {
                         return inner_->put_mutation_macs(std::move(collection), version, std::move(macs));
                       });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_mutation_mac(std::string collection, Bytes index_mac) {
  return guarded<std::optional<Bytes>>(
      "get_mutation_mac", [this, collection = std::move(collection), index_mac = std::move(index_mac)]() mutable {
        return inner_->get_mutation_mac(std::move(collection), std::move(index_mac));
      });
}

StoreTask<std::vector<std::pair<Bytes, Bytes>>> FaultyBackend::get_mutation_macs(std::string collection,
                                                                                 std::vector<Bytes> index_macs) {
  return guarded<std::vector<std::pair<Bytes, Bytes>>>(
      "get_mutation_macs", [this, collection = std::move(collection), index_macs = std::move(index_macs)]() mutable {
        return inner_->get_mutation_macs(std::move(collection), std::move(index_macs));
      });
}

StoreTask<void> FaultyBackend::delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) {
  return guarded<void>("delete_mutation_macs",
                       [this, collection = std::move(collection), index_macs = std::move(index_macs)]() mutable {
                         return inner_->delete_mutation_macs(std::move(collection), std::move(index_macs));
                       });
}

StoreTask<void> FaultyBackend::clear_mutation_macs(std::string collection) {
  return guarded<void>("clear_mutation_macs", [this, collection = std::move(collection)]() mutable {
    return inner_->clear_mutation_macs(std::move(collection));
  });
}

StoreTask<void> FaultyBackend::apply_app_state_step(std::string collection, store::AppStateStep step) {
  return guarded<void>("apply_app_state_step",
                       [this, collection = std::move(collection), step = std::move(step)]() mutable {
                         return inner_->apply_app_state_step(std::move(collection), std::move(step));
                       });
}

StoreTask<std::vector<store::PendingAppStateMutation>> FaultyBackend::pending_app_state_mutations(
    std::string collection) {
  return guarded<std::vector<store::PendingAppStateMutation>>(
      "pending_app_state_mutations", [this, collection = std::move(collection)]() mutable {
        return inner_->pending_app_state_mutations(std::move(collection));
      });
}

StoreTask<void> FaultyBackend::ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) {
  return guarded<void>("ack_app_state_dispatch", [this, collection = std::move(collection), up_to_version]() mutable {
    return inner_->ack_app_state_dispatch(std::move(collection), up_to_version);
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_latest_sync_key_id() {
  return guarded<std::optional<Bytes>>("get_latest_sync_key_id",
                                       [this]() mutable { return inner_->get_latest_sync_key_id(); });
}

StoreTask<std::vector<std::pair<std::string, bool>>> FaultyBackend::get_sender_key_devices(std::string group) {
  return guarded<std::vector<std::pair<std::string, bool>>>(
      "get_sender_key_devices",
      [this, group = std::move(group)]() mutable { return inner_->get_sender_key_devices(std::move(group)); });
}

StoreTask<void> FaultyBackend::set_sender_key_status(std::string group,
                                                     std::vector<std::pair<std::string, bool>> entries) {
  return guarded<void>("set_sender_key_status",
                       [this, group = std::move(group), entries = std::move(entries)]() mutable {
                         return inner_->set_sender_key_status(std::move(group), std::move(entries));
                       });
}

StoreTask<void> FaultyBackend::clear_sender_key_devices(std::string group) {
  return guarded<void>("clear_sender_key_devices", [this, group = std::move(group)]() mutable {
    return inner_->clear_sender_key_devices(std::move(group));
  });
}

StoreTask<void> FaultyBackend::delete_sender_key_device_rows(std::vector<std::string> devices) {
  return guarded<void>("delete_sender_key_device_rows", [this, devices = std::move(devices)]() mutable {
    return inner_->delete_sender_key_device_rows(std::move(devices));
  });
}

StoreTask<void> FaultyBackend::clear_all_sender_key_devices() {
  return guarded<void>("clear_all_sender_key_devices",
                       [this]() mutable { return inner_->clear_all_sender_key_devices(); });
}

StoreTask<std::optional<store::LidPnMappingEntry>> FaultyBackend::get_lid_mapping(std::string lid) {
  return guarded<std::optional<store::LidPnMappingEntry>>(
      "get_lid_mapping", [this, lid = std::move(lid)]() mutable { return inner_->get_lid_mapping(std::move(lid)); });
}

StoreTask<std::optional<store::LidPnMappingEntry>> FaultyBackend::get_pn_mapping(std::string phone_number) {
  return guarded<std::optional<store::LidPnMappingEntry>>("get_pn_mapping",
                                                          [this, phone_number = std::move(phone_number)]() mutable {
                                                            return inner_->get_pn_mapping(std::move(phone_number));
                                                          });
}

StoreTask<void> FaultyBackend::put_lid_mapping(store::LidPnMappingEntry entry) {
  return guarded<void>("put_lid_mapping", [this, entry = std::move(entry)]() mutable {
    return inner_->put_lid_mapping(std::move(entry));
  });
}

StoreTask<void> FaultyBackend::put_lid_mappings(std::vector<store::LidPnMappingEntry> entries) {
  return guarded<void>("put_lid_mappings", [this, entries = std::move(entries)]() mutable {
    return inner_->put_lid_mappings(std::move(entries));
  });
}

StoreTask<std::vector<store::LidPnMappingEntry>> FaultyBackend::get_all_lid_mappings() {
  return guarded<std::vector<store::LidPnMappingEntry>>("get_all_lid_mappings",
                                                        [this]() mutable { return inner_->get_all_lid_mappings(); });
}

StoreTask<void> FaultyBackend::save_base_key(std::string address, std::string message_id, Bytes base_key) {
  return guarded<void>("save_base_key", [this, address = std::move(address), message_id = std::move(message_id),
                                         base_key = std::move(base_key)]() mutable {
    return inner_->save_base_key(std::move(address), std::move(message_id), std::move(base_key));
  });
}

StoreTask<bool> FaultyBackend::has_same_base_key(std::string address, std::string message_id, Bytes base_key) {
  return guarded<bool>("has_same_base_key", [this, address = std::move(address), message_id = std::move(message_id),
                                             base_key = std::move(base_key)]() mutable {
    return inner_->has_same_base_key(std::move(address), std::move(message_id), std::move(base_key));
  });
}

StoreTask<void> FaultyBackend::delete_base_key(std::string address, std::string message_id) {
  return guarded<void>("delete_base_key",
                       [this, address = std::move(address), message_id = std::move(message_id)]() mutable {
                         return inner_->delete_base_key(std::move(address), std::move(message_id));
                       });
}

StoreTask<void> FaultyBackend::update_device_list(store::DeviceListRecord record) {
  return guarded<void>("update_device_list", [this, record = std::move(record)]() mutable {
    return inner_->update_device_list(std::move(record));
  });
}

StoreTask<void> FaultyBackend::update_device_lists(std::vector<store::DeviceListRecord> records) {
  return guarded<void>("update_device_lists", [this, records = std::move(records)]() mutable {
    return inner_->update_device_lists(std::move(records));
  });
}

StoreTask<std::optional<store::DeviceListRecord>> FaultyBackend::get_devices(std::string user) {
  return guarded<std::optional<store::DeviceListRecord>>(
      "get_devices", [this, user = std::move(user)]() mutable { return inner_->get_devices(std::move(user)); });
}

StoreTask<void> FaultyBackend::delete_devices(std::string user) {
  return guarded<void>("delete_devices",
                       [this, user = std::move(user)]() mutable { return inner_->delete_devices(std::move(user)); });
}

StoreTask<void> FaultyBackend::delete_devices_batch(std::vector<std::string> users) {
  return guarded<void>("delete_devices_batch", [this, users = std::move(users)]() mutable {
    return inner_->delete_devices_batch(std::move(users));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_group_metadata(std::string group) {
  return guarded<std::optional<Bytes>>("get_group_metadata", [this, group = std::move(group)]() mutable {
    return inner_->get_group_metadata(std::move(group));
  });
}

StoreTask<void> FaultyBackend::put_group_metadata(std::string group, Bytes metadata) {
  return guarded<void>("put_group_metadata",
                       [this, group = std::move(group), metadata = std::move(metadata)]() mutable {
                         return inner_->put_group_metadata(std::move(group), std::move(metadata));
                       });
}

StoreTask<void> FaultyBackend::delete_group_metadata(std::string group) {
  return guarded<void>("delete_group_metadata", [this, group = std::move(group)]() mutable {
    return inner_->delete_group_metadata(std::move(group));
  });
}

StoreTask<std::optional<store::TcTokenEntry>> FaultyBackend::get_tc_token(std::string jid) {
  return guarded<std::optional<store::TcTokenEntry>>(
      "get_tc_token", [this, jid = std::move(jid)]() mutable { return inner_->get_tc_token(std::move(jid)); });
}

StoreTask<void> FaultyBackend::put_tc_token(std::string jid, store::TcTokenEntry entry) {
  return guarded<void>("put_tc_token", [this, jid = std::move(jid), entry = std::move(entry)]() mutable {
    return inner_->put_tc_token(std::move(jid), std::move(entry));
  });
}

StoreTask<void> FaultyBackend::delete_tc_token(std::string jid) {
  return guarded<void>("delete_tc_token",
                       [this, jid = std::move(jid)]() mutable { return inner_->delete_tc_token(std::move(jid)); });
}

StoreTask<std::vector<std::string>> FaultyBackend::get_all_tc_token_jids() {
  return guarded<std::vector<std::string>>("get_all_tc_token_jids",
                                           [this]() mutable { return inner_->get_all_tc_token_jids(); });
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_tc_tokens(std::int64_t token_cutoff,
                                                                 std::int64_t sender_cutoff) {
  return guarded<std::uint32_t>("delete_expired_tc_tokens", [this, token_cutoff, sender_cutoff]() mutable {
    return inner_->delete_expired_tc_tokens(token_cutoff, sender_cutoff);
  });
}

StoreTask<void> FaultyBackend::touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) {
  return guarded<void>("touch_tc_token_sender_timestamp", [this, jid = std::move(jid), timestamp]() mutable {
    return inner_->touch_tc_token_sender_timestamp(std::move(jid), timestamp);
  });
}

StoreTask<void> FaultyBackend::store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) {
  return guarded<void>("store_received_tc_token",
                       [this, jid = std::move(jid), token = std::move(token), timestamp]() mutable {
                         return inner_->store_received_tc_token(std::move(jid), std::move(token), timestamp);
                       });
}

StoreTask<void> FaultyBackend::store_sent_message(std::string chat, std::string message_id, Bytes payload) {
  return guarded<void>("store_sent_message", [this, chat = std::move(chat), message_id = std::move(message_id),
                                              payload = std::move(payload)]() mutable {
    return inner_->store_sent_message(std::move(chat), std::move(message_id), std::move(payload));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::take_sent_message(std::string chat, std::string message_id) {
  return guarded<std::optional<Bytes>>("take_sent_message",
                                       [this, chat = std::move(chat), message_id = std::move(message_id)]() mutable {
                                         return inner_->take_sent_message(std::move(chat), std::move(message_id));
                                       });
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_sent_messages(std::int64_t cutoff) {
  return guarded<std::uint32_t>("delete_expired_sent_messages",
                                [this, cutoff]() mutable { return inner_->delete_expired_sent_messages(cutoff); });
}

StoreTask<void> FaultyBackend::store_pending_inbound(std::string chat, std::string sender, std::string id,
                                                     Bytes message) {
  return guarded<void>("store_pending_inbound", [this, chat = std::move(chat), sender = std::move(sender),
                                                 id = std::move(id), message = std::move(message)]() mutable {
    return inner_->store_pending_inbound(std::move(chat), std::move(sender), std::move(id), std::move(message));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_pending_inbound(std::string chat, std::string sender,
                                                                   std::string id) {
  return guarded<std::optional<Bytes>>(
      "get_pending_inbound", [this, chat = std::move(chat), sender = std::move(sender), id = std::move(id)]() mutable {
        return inner_->get_pending_inbound(std::move(chat), std::move(sender), std::move(id));
      });
}

StoreTask<void> FaultyBackend::delete_pending_inbound(std::string chat, std::string sender, std::string id) {
  return guarded<void>("delete_pending_inbound",
                       [this, chat = std::move(chat), sender = std::move(sender), id = std::move(id)]() mutable {
                         return inner_->delete_pending_inbound(std::move(chat), std::move(sender), std::move(id));
                       });
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_pending_inbound(std::int64_t cutoff) {
  return guarded<std::uint32_t>("delete_expired_pending_inbound",
                                [this, cutoff]() mutable { return inner_->delete_expired_pending_inbound(cutoff); });
}

StoreTask<void> FaultyBackend::store_pending_inbound_batch(std::vector<store::PendingInboundRow> rows) {
  return guarded<void>("store_pending_inbound_batch", [this, rows = std::move(rows)]() mutable {
    return inner_->store_pending_inbound_batch(std::move(rows));
  });
}

StoreTask<void> FaultyBackend::delete_pending_inbound_batch(std::vector<store::PendingInboundKey> keys) {
  return guarded<void>("delete_pending_inbound_batch", [this, keys = std::move(keys)]() mutable {
    return inner_->delete_pending_inbound_batch(std::move(keys));
  });
}

StoreTask<void> FaultyBackend::put_msg_secret(std::string chat, std::string sender, Bytes secret,
                                              std::string message_id) {
  return guarded<void>("put_msg_secret", [this, chat = std::move(chat), sender = std::move(sender),
                                          secret = std::move(secret), message_id = std::move(message_id)]() mutable {
    return inner_->put_msg_secret(std::move(chat), std::move(sender), std::move(secret), std::move(message_id));
  });
}

StoreTask<std::uint64_t> FaultyBackend::put_msg_secrets(std::vector<store::MsgSecretEntry> entries) {
  return guarded<std::uint64_t>("put_msg_secrets", [this, entries = std::move(entries)]() mutable {
    return inner_->put_msg_secrets(std::move(entries));
  });
}

StoreTask<std::optional<Bytes>> FaultyBackend::get_msg_secret(std::string chat, std::string sender,
                                                              std::string message_id) {
  return guarded<std::optional<Bytes>>("get_msg_secret", [this, chat = std::move(chat), sender = std::move(sender),
                                                          message_id = std::move(message_id)]() mutable {
    return inner_->get_msg_secret(std::move(chat), std::move(sender), std::move(message_id));
  });
}

StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> FaultyBackend::get_msg_secret_with_ts(std::string chat,
                                                                                               std::string sender,
                                                                                               std::string message_id) {
  return guarded<std::optional<std::pair<Bytes, std::int64_t>>>(
      "get_msg_secret_with_ts",
      [this, chat = std::move(chat), sender = std::move(sender), message_id = std::move(message_id)]() mutable {
        return inner_->get_msg_secret_with_ts(std::move(chat), std::move(sender), std::move(message_id));
      });
}

StoreTask<std::uint32_t> FaultyBackend::delete_expired_msg_secrets(std::int64_t now) {
  return guarded<std::uint32_t>("delete_expired_msg_secrets",
                                [this, now]() mutable { return inner_->delete_expired_msg_secrets(now); });
}

StoreTask<bool> FaultyBackend::put_pending_history_sync(store::PendingHistorySync row) {
  return guarded<bool>("put_pending_history_sync", [this, row = std::move(row)]() mutable {
    return inner_->put_pending_history_sync(std::move(row));
  });
}

StoreTask<std::optional<store::PendingHistorySync>> FaultyBackend::get_pending_history_sync(std::string id) {
  return guarded<std::optional<store::PendingHistorySync>>(
      "get_pending_history_sync", [this, id = std::move(id)]() mutable { return inner_->get_pending_history_sync(std::move(id)); });
}

StoreTask<std::vector<std::string>> FaultyBackend::pending_history_sync_ids() {
  return guarded<std::vector<std::string>>("pending_history_sync_ids",
                                           [this]() mutable { return inner_->pending_history_sync_ids(); });
}

StoreTask<void> FaultyBackend::update_pending_history_sync(std::string id, std::uint32_t attempts, bool receipt_sent,
                                                            std::int64_t refused_at) {
  return guarded<void>("update_pending_history_sync", [this, id = std::move(id), attempts, receipt_sent,
                                                       refused_at]() mutable {
    return inner_->update_pending_history_sync(std::move(id), attempts, receipt_sent, refused_at);
  });
}

StoreTask<void> FaultyBackend::delete_pending_history_sync(std::string id) {
  return guarded<void>("delete_pending_history_sync",
                       [this, id = std::move(id)]() mutable { return inner_->delete_pending_history_sync(std::move(id)); });
}

StoreTask<std::uint64_t> FaultyBackend::count_pending_history_syncs() {
  return guarded<std::uint64_t>("count_pending_history_syncs",
                                [this]() mutable { return inner_->count_pending_history_syncs(); });
}

StoreTask<void> FaultyBackend::mark_history_sync_applied(store::AppliedHistorySync record, std::uint32_t keep) {
  return guarded<void>("mark_history_sync_applied", [this, record = std::move(record), keep]() mutable {
    return inner_->mark_history_sync_applied(std::move(record), keep);
  });
}

StoreTask<bool> FaultyBackend::history_sync_applied(std::string id, Bytes file_sha256) {
  return guarded<bool>("history_sync_applied", [this, id = std::move(id), sha = std::move(file_sha256)]() mutable {
    return inner_->history_sync_applied(std::move(id), std::move(sha));
  });
}

StoreTask<std::uint32_t> FaultyBackend::delete_applied_history_syncs_before(std::int64_t cutoff) {
  return guarded<std::uint32_t>("delete_applied_history_syncs_before",
                                [this, cutoff]() mutable { return inner_->delete_applied_history_syncs_before(cutoff); });
}

StoreTask<void> FaultyBackend::save(std::shared_ptr<const store::Device> device) {
  return guarded<void>("save",
                       [this, device = std::move(device)]() mutable { return inner_->save(std::move(device)); });
}

StoreTask<std::optional<store::Device>> FaultyBackend::load() {
  return guarded<std::optional<store::Device>>("load", [this]() mutable { return inner_->load(); });
}

StoreTask<bool> FaultyBackend::exists() {
  return guarded<bool>("exists", [this]() mutable { return inner_->exists(); });
}

StoreTask<std::int32_t> FaultyBackend::create() {
  return guarded<std::int32_t>("create", [this]() mutable { return inner_->create(); });
}

StoreTask<void> FaultyBackend::snapshot_db(std::string name, std::optional<Bytes> extra) {
  return guarded<void>("snapshot_db", [this, name = std::move(name), extra = std::move(extra)]() mutable {
    return inner_->snapshot_db(std::move(name), std::move(extra));
  });
}

StoreTask<store::StorageResourceReport> FaultyBackend::resource_report() {
  return guarded<store::StorageResourceReport>("resource_report",
                                               [this]() mutable { return inner_->resource_report(); });
}

}  // namespace oriel::testing
