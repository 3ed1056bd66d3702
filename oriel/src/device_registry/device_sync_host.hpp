#pragma once

// What device lookup and the device notifications use of the LID mapping and the device
// registry bound to the client: the registry's collaborators, the batch learning of LID
// pairs with its background persistence, one learned pair, and the cleanup of a user's
// removed devices. The client holds one host (set before it connects); the registry
// binding implements it. Members may be called from any task; guards passed by reference
// must be held until the awaitable completes.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_registry.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_core/error.hpp"

namespace oriel::device_registry {

class DeviceSyncHost {
 public:
  virtual ~DeviceSyncHost() = default;

  // The LID-PN cache, the registry cache (with its topology) and the store.
  virtual device_registry::RegistryParts registry_parts() = 0;

  // With the mutation lock held: records `pairs` in memory, then (unless deferred) writes
  // and migrates the recorded ones in a detached task. Refused pairs go to a LID
  // reconcile. Never fails.
  virtual boost::asio::awaitable<void> learn_lid_pn_mappings_batch_guarded(
      std::vector<lid_pn_cache::LidPnPair> pairs, lid_pn_cache::LearningSource source, bool defer_persistence,
      const lid_pn_cache::LidPnCache::MutationGuard& guard) = 0;

  // One pair under the mutation lock, persisted and migrated; the error is the store's.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid, std::string pn, lid_pn_cache::LearningSource source) = 0;

  // A record whose raw id changed: the sessions of its companions go (no registry write).
  virtual boost::asio::awaitable<void> clear_device_record(std::string user, store::DeviceListRecord record) = 0;
  // The Signal sessions of those devices under every address form of the user.
  virtual boost::asio::awaitable<void> delete_sessions_for_devices(std::string user,
                                                                   std::vector<std::uint16_t> devices) = 0;
  // The device's sender-key rows and the sender-key cache groups that list it.
  virtual boost::asio::awaitable<std::expected<void, store::StoreError>> delete_sender_key_rows_for_device(
      std::string user, std::uint16_t device) = 0;
};

}  // namespace oriel::device_registry

// The device notifications name it from the lookup's namespace.
namespace oriel::usync {
using DeviceSyncHost = device_registry::DeviceSyncHost;
}  // namespace oriel::usync
