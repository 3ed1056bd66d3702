#pragma once

// CacheConfig: the one record that sizes the client's caches, with the optional external
// stores and the message-secret, retention and resolver settings that live beside them;
// and the rules by which the client builds its caches from it. The client copies the
// record at assembly; nothing changes it afterwards. No setting is validated.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_store.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "oriel/cache_store/typed_cache.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::cache_config {

using oriel::cache_store::CacheStore;
using oriel::cache_store::TypedCache;
using oriel::portable_cache::EvictionPredicate;
using oriel::portable_cache::PortableCache;
using oriel_core::Duration;

// The settings of one cache. `capacity` becomes its max_capacity as given (0: the cache
// keeps nothing); `time_limit` its time to live or time to idle (per cache), or, in the
// external form, the ttl handed to the store.
struct CacheEntryConfig {
  std::uint64_t capacity = 0;
  std::optional<Duration> time_limit;
  friend bool operator==(const CacheEntryConfig&, const CacheEntryConfig&) = default;
};

// Optional external stores, all absent by default. `call_timeout` bounds every call a
// typed cache makes to one of them.
struct CacheStores {
  std::shared_ptr<CacheStore> group;
  std::shared_ptr<CacheStore> device_registry;
  std::shared_ptr<CacheStore> lid_pn;
  Duration call_timeout = oriel::cache_store::kDefaultStoreCallTimeout;
};

// How long a stored message secret is kept, per message-secret class (whole seconds used).
struct MsgSecretRetention {
  Duration text = Duration::from_secs(2'592'000);            // class 0
  Duration poll_and_event = Duration::from_secs(7'776'000);  // class 1
  Duration bot = Duration::from_secs(2'592'000);             // class 2
  friend bool operator==(const MsgSecretRetention&, const MsgSecretRetention&) = default;
};

enum class MsgSecretPolicy : std::uint8_t { Managed = 0, BotOnly = 1, Full = 2, Disabled = 3 };

// Supplied by an embedding program: the 32-byte secret of an original message the client
// does not hold, looked up by chat, sender and message id. Called from any thread; the
// client bounds each lookup by `original_message_resolver_timeout`.
class OriginalMessageResolver {
 public:
  virtual ~OriginalMessageResolver() = default;
  virtual boost::asio::awaitable<std::optional<std::array<std::uint8_t, 32>>> resolve(std::string chat,
                                                                                     std::string sender,
                                                                                     std::string message_id) = 0;
};

struct CacheConfig {
  CacheEntryConfig group_cache{250, Duration::from_secs(3600)};
  CacheEntryConfig device_registry_cache{5000, Duration::from_secs(3600)};
  // Never reached: the LID-PN caches grow without bound and never evict.
  CacheEntryConfig lid_pn_cache{std::numeric_limits<std::uint64_t>::max(), std::nullopt};
  CacheEntryConfig recent_messages{0, Duration::from_secs(300)};
  CacheEntryConfig retry_counts{500, Duration::from_secs(3600)};
  CacheEntryConfig undecryptable_events{1000, Duration::from_secs(300)};
  CacheEntryConfig pdo_requests{200, Duration::from_secs(30)};
  CacheEntryConfig pdo_requested_ids{512, Duration::from_secs(86'400)};
  CacheEntryConfig sender_key_devices{500, Duration::from_secs(3600)};
  CacheEntryConfig session_recreations{256, Duration::from_secs(3600)};
  std::uint64_t session_locks_capacity = 10'000;
  std::uint64_t chat_lanes_capacity = 5000;
  std::uint64_t group_locks_capacity = 512;
  std::uint64_t resend_buckets_capacity = 4096;
  std::uint64_t sent_message_retention_secs = 7200;
  MsgSecretRetention msg_secret_retention;
  MsgSecretPolicy msg_secret_policy = MsgSecretPolicy::Managed;
  bool seed_msg_secrets_from_history = true;
  std::shared_ptr<OriginalMessageResolver> original_message_resolver;
  Duration original_message_resolver_timeout = Duration::from_secs(5);
  CacheStores stores;
};

// Namespaces of the external forms.
inline constexpr const char* kGroupNamespace = "group";
inline constexpr const char* kDeviceRegistryNamespace = "device_registry";
inline constexpr const char* kLidPnByLidNamespace = "lid_pn_by_lid";
inline constexpr const char* kLidPnByPnNamespace = "lid_pn_by_pn";

// Fixed capacities of the memo caches of resolved device sets.
inline constexpr std::uint64_t kDmDevicesMemoCapacity = 512;
inline constexpr std::uint64_t kGroupDevicesMemoCapacity = 64;
inline constexpr std::uint64_t kSenderKeyRecipientsMemoCapacity = 64;

// Which limit a cache's time limit becomes: time to idle for the sender-key device maps
// and the LID-PN caches, time to live for every other cache.
enum class TimeLimitUse { TimeToLive, TimeToIdle };

// A plain capacity (locks, lanes, buckets) is raised to 1: 0 means 1, not off.
constexpr std::uint64_t plain_capacity(std::uint64_t c) { return c == 0 ? 1 : c; }

// True when the memos of resolved device sets may be used: neither the device registry
// nor the LID-PN cache lives in an external store.
inline bool device_memos_enabled(const CacheConfig& c) { return !c.stores.device_registry && !c.stores.lid_pn; }

// An in-memory cache from one CacheEntryConfig.
template <class K, class V>
PortableCache<K, V> build_entry_cache(const CacheEntryConfig& e, TimeLimitUse use) {
  auto b = PortableCache<K, V>::builder().max_capacity(e.capacity);
  if (e.time_limit) {
    if (use == TimeLimitUse::TimeToIdle) {
      b.time_to_idle(*e.time_limit);
    } else {
      b.time_to_live(*e.time_limit);
    }
  }
  return b.build();
}

// A cache of per-key locks, lanes or buckets from a plain capacity.
template <class K, class V>
PortableCache<K, V> build_plain_cache(std::uint64_t capacity, EvictionPredicate<V> predicate = nullptr) {
  return PortableCache<K, V>::builder().max_capacity(plain_capacity(capacity)).eviction_predicate(predicate).build();
}

// A typed cache: external under `ns` with the time limit as ttl (and no capacity) when
// `store` is set, else in memory as build_entry_cache.
template <class K, class V>
TypedCache<K, V> build_typed_cache(const CacheEntryConfig& e, TimeLimitUse use, const std::shared_ptr<CacheStore>& store,
                                   std::string ns, Duration call_timeout) {
  if (store) return TypedCache<K, V>::external(store, std::move(ns), e.time_limit, call_timeout);
  return TypedCache<K, V>::in_memory(build_entry_cache<K, V>(e, use));
}

using GroupCache = TypedCache<oriel_binary::Jid, std::shared_ptr<const oriel::cache_store::GroupInfo>>;

// The holder of the group information cache, which is built on first use: the first
// caller logs "Initializing Group Cache for the first time." (debug, target
// "oriel::client::accessors") and builds it under the holder's mutex, so concurrent first
// callers get one cache. Any thread.
class GroupCacheHolder {
 public:
  // `config` is read on the first call only; it must stay alive until the awaitable
  // completes.
  boost::asio::awaitable<std::shared_ptr<GroupCache>> get(const CacheConfig& config);

 private:
  oriel_core::sync::Mutex mutex_;
  std::shared_ptr<GroupCache> cache_;
};

}  // namespace oriel::cache_config
