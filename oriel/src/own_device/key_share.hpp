#pragma once

// The app-state key share between the account's own devices, without the client: building
// the answer to a key request from the store, and turning a received share into store
// records. Key bytes are never logged.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "oriel/store/traits.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::own_device {

// One entry per requested id, in request order: the key data when the key is stored and
// its stored fingerprint decodes, else an orphan (the id alone; an undecodable fingerprint
// logs "Stored app-state key fingerprint is invalid; returning orphan: {}" on
// "Client/AppState"). A store error fails the whole build. `store` must outlive the
// awaitable.
store::StoreTask<std::vector<oriel_proto::AppStateSyncKey>> build_app_state_sync_key_share(
    store::AppSyncStore& store, oriel_proto::AppStateSyncKeyRequest request);

// The answer message: only a ProtocolMessage of type APP_STATE_SYNC_KEY_SHARE with `keys`.
oriel_proto::Message app_state_sync_key_share_message(std::vector<oriel_proto::AppStateSyncKey> keys);

// The storable keys of a received share, in order: entries with id bytes, key bytes and a
// fingerprint become (id, record) with the encoded fingerprint and the timestamp (0 when
// absent); the others are skipped.
std::vector<std::pair<store::Bytes, store::AppStateSyncKey>> key_share_records(
    const oriel_proto::AppStateSyncKeyShare& share);

}  // namespace oriel::own_device
