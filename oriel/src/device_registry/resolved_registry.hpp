#pragma once

// Registry reads and writes over user keys the caller resolved: an answer being applied
// resolves each user once, under the LID-PN mutation lock (so the pairs hold still), and
// uses the keys for both the read of the stored record and the write of the new one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_registry.hpp"

namespace oriel::device_registry {

using device_topology::SharedDeviceList;

// resolve_lookup_keys for every user, in order, each LID-PN index read once for the batch.
boost::asio::awaitable<std::vector<UserLookupKeys>> resolve_lookup_keys_many(
    std::shared_ptr<const lid_pn_cache::LidPnCache> cache, std::vector<std::string> users);

// load_device_record over resolved keys, without a copy: the cached record itself, else
// the store row (which the cache then receives). `parts` and `keys` must outlive the
// awaitable.
boost::asio::awaitable<std::optional<SharedDeviceList>> load_shared_device_record(const RegistryParts& parts,
                                                                                 const UserLookupKeys& keys);

// update_device_lists_guarded with the keys of each record's user given, `keys[i]` for
// `records[i]` (a count that does not match resolves them as update_device_lists_guarded
// does). `parts` must outlive the awaitable.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_resolved_device_lists_guarded(
    const RegistryParts& parts, std::vector<DeviceListRecord> records, std::vector<UserLookupKeys> keys,
    const RegistryGuard& guard);

}  // namespace oriel::device_registry
