#include "own_device/key_share.hpp"

#include "oriel_core/log.hpp"
#include "oriel_proto/codec/history.hpp"

namespace oriel::own_device {

store::StoreTask<std::vector<oriel_proto::AppStateSyncKey>> build_app_state_sync_key_share(
    store::AppSyncStore& store, oriel_proto::AppStateSyncKeyRequest request) {
  std::vector<oriel_proto::AppStateSyncKey> out;
  out.reserve(request.app_state_sync_key_id.size());
  for (auto& id : request.app_state_sync_key_id) {
    oriel_proto::AppStateSyncKey entry;
    entry.app_state_sync_key_id.emplace() = id;
    auto found = co_await store.get_sync_key(id.key_id.value_or(store::Bytes{}));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) {
      auto fingerprint = oriel_proto::codec::app_state_sync_key_fingerprint_decode((*found)->fingerprint);
      if (!fingerprint) {
        oriel_core::log::logger("Client/AppState")
            ->warn("Stored app-state key fingerprint is invalid; returning orphan: {}", fingerprint.error().message());
      } else {
        auto& data = entry.app_state_sync_key_data.emplace();
        data.key_data = std::move((*found)->key_data);
        data.app_state_sync_key_fingerprint.emplace() = std::move(*fingerprint);
        data.timestamp = static_cast<std::uint64_t>((*found)->timestamp);
      }
    }
    out.push_back(std::move(entry));
  }
  co_return out;
}

oriel_proto::Message app_state_sync_key_share_message(std::vector<oriel_proto::AppStateSyncKey> keys) {
  oriel_proto::Message m;
  auto& pm = m.protocol_message.emplace();
  pm.type = oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE;
  pm.app_state_sync_key_share.emplace().app_state_sync_key = std::move(keys);
  return m;
}

std::vector<std::pair<store::Bytes, store::AppStateSyncKey>> key_share_records(
    const oriel_proto::AppStateSyncKeyShare& share) {
  std::vector<std::pair<store::Bytes, store::AppStateSyncKey>> out;
  for (const auto& key : share.app_state_sync_key) {
    if (!key.app_state_sync_key_id || !key.app_state_sync_key_id->key_id) continue;
    if (!key.app_state_sync_key_data) continue;
    const auto& data = *key.app_state_sync_key_data;
    if (!data.key_data || !data.app_state_sync_key_fingerprint) continue;
    store::AppStateSyncKey record;
    record.key_data = *data.key_data;
    record.fingerprint = oriel_proto::codec::app_state_sync_key_fingerprint_to_vec(*data.app_state_sync_key_fingerprint);
    record.timestamp = static_cast<std::int64_t>(data.timestamp.value_or(0));
    out.emplace_back(*key.app_state_sync_key_id->key_id, std::move(record));
  }
  return out;
}

}  // namespace oriel::own_device
