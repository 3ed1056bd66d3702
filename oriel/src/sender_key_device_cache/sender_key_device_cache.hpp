#pragma once

// Which devices hold the account's current sender key of a group: one SenderKeyDeviceMap
// per group, built from the stored per-device rows and cached in the client's
// SenderKeyDeviceCache; and the operations that read, record and invalidate that knowledge
// over a store and a cache handed in by the caller.
//
// A device is warm when it and its user's primary device (device 0) both hold the key;
// a cold device is sent the key on the next group send.
//
// Threads: any task on any thread. Maps are shared, never copied; after a map is built
// its key sets never change and only its flags and generation move, atomically, so holders
// read it without a lock. Serialising distribution decisions per group is the caller's
// business (the group's distribution lock); nothing here takes a lock beyond the cache's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::sender_key_device_cache {

using oriel_binary::Jid;

class SenderKeyDeviceMap {
 public:
  // device number -> holds the current key.
  using DeviceFlags = std::unordered_map<std::uint16_t, std::atomic<bool>>;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // user text (no server, agent or device) -> its devices.
  using Users = std::unordered_map<std::string, DeviceFlags, TextHash, std::equal_to<>>;

  SenderKeyDeviceMap() = default;
  SenderKeyDeviceMap(const SenderKeyDeviceMap&) = delete;
  SenderKeyDeviceMap& operator=(const SenderKeyDeviceMap&) = delete;

  // Stored (device JID text, has_key) rows in order; a later row for the same user and
  // device replaces the earlier flag, whatever the servers. A row whose text is no JID is
  // skipped with the warning "Skipping malformed device JID '{}': {}". Generation 0.
  static std::shared_ptr<SenderKeyDeviceMap> from_db_rows(std::span<const std::pair<std::string, bool>> rows);

  // Raised by one each time a marking turns at least one warm flag cold (acquire load).
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // The device's flag and the flag of the user's device 0 are both listed and true.
  bool device_and_primary_warm(std::string_view user, std::uint16_t device) const noexcept;
  // The map lists the device, warm or cold.
  bool lists_device(std::string_view user, std::uint16_t device) const noexcept;

  // Swaps the listed flags of `devices` to false; devices the map does not list are left
  // out. When at least one flag was true, the generation moves by one (after all flags).
  // Returns whether it moved.
  bool mark_cold(std::span<const Jid> devices) noexcept;

  const Users& users() const noexcept { return users_; }

 private:
  Users users_;
  std::atomic<std::uint64_t> generation_{0};
};

using DeviceMapPtr = std::shared_ptr<SenderKeyDeviceMap>;

// Defaults of the cache: 500 groups, idle for one hour.
inline cache_config::CacheEntryConfig default_sender_key_device_cache_config() {
  return cache_config::CacheConfig{}.sender_key_devices;
}

// The client's cache of maps, keyed by the group's JID text. Capacity and time to idle
// come from the cache configuration; no time to live, first-inserted evicted first.
// Copies share one cache. Every lookup takes the cache's write lock (it refreshes the idle
// stamp).
class SenderKeyDeviceCache {
 public:
  explicit SenderKeyDeviceCache(const cache_config::CacheEntryConfig& config = default_sender_key_device_cache_config());

  // The cached map of `group`; on a miss only the first caller per group runs `loader`
  // and every concurrent caller receives the map it yields, which is cached whatever it
  // holds. `loader` must own what it uses.
  boost::asio::awaitable<DeviceMapPtr> get_or_init(std::string group, boost::asio::awaitable<DeviceMapPtr> loader) const;
  // A plain lookup (idle expiry applies; never loads).
  boost::asio::awaitable<std::optional<DeviceMapPtr>> get(std::string group) const;
  // Drops the group's entry; holders of the old map keep using it.
  boost::asio::awaitable<void> invalidate(std::string group) const;
  // Drops every group whose map lists the device (warm or cold). The scan works on a
  // snapshot; each removal takes the lock again, one group at a time.
  boost::asio::awaitable<void> invalidate_entries_for_device(std::string user, std::uint16_t device) const;

  const portable_cache::PortableCache<std::string, DeviceMapPtr>& cache() const noexcept { return cache_; }

 private:
  portable_cache::PortableCache<std::string, DeviceMapPtr> cache_;
};

// The group's map from the cache, else loaded from the store's rows. A store failure logs
// "Failed to read sender key devices for {}: {}" (warn, target "oriel::send") and gives an
// empty map, cached like any other, so every device gets the key until it is dropped.
// Never fails. `store` must stay alive until the awaitable completes (it is shared).
boost::asio::awaitable<DeviceMapPtr> skdm_device_map(SenderKeyDeviceCache cache,
                                                     std::shared_ptr<store::ProtocolStore> store, std::string group);

// The account's user texts (phone-number and LID user), either possibly absent.
struct OwnUsers {
  std::optional<std::string> pn;
  std::optional<std::string> lid;
  bool is_own(std::string_view user) const noexcept { return (pn && *pn == user) || (lid && *lid == user); }
};

// Records `has_key` for `devices` of `group`: the store first (the account's own users
// left out when `own` is given; nothing to write returns at once), then the cache: true
// drops the group's entry, false marks the cached map's devices cold in place. A store
// failure is returned (wrapping the StoreError) before any cache change.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> set_sender_key_status_for_devices(
    std::shared_ptr<store::ProtocolStore> store, SenderKeyDeviceCache cache, std::string group,
    std::vector<Jid> devices, bool has_key, std::optional<OwnUsers> own);

// After a send: records the devices as holders (own devices skipped). A failure logs
// "Failed to update sender key devices for {}: {}" (warn, target "oriel::send") and drops
// the group's entry; the caller is never told.
boost::asio::awaitable<void> update_sender_key_devices(std::shared_ptr<store::ProtocolStore> store,
                                                       SenderKeyDeviceCache cache, std::string group,
                                                       std::vector<Jid> devices, OwnUsers own);

}  // namespace oriel::sender_key_device_cache
