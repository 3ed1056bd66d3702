#pragma once

// TypedCache: one interface for a cache that lives either in memory (a PortableCache) or
// in an external CacheStore under a fixed namespace, with the key as text and the value as
// its compact JSON form. The form is fixed when the cache is built.
//
// No operation reports an error. In the external form every failure (store error, a call
// that gives no answer within the call time limit, bytes that do not decode, a value that
// does not encode) is logged as a warning with the target "oriel::cache_store" and then
// reads as a miss (`get`) or as done (`insert`, `invalidate`). Log lines name the key in its
// log form (phone numbers as tokens) and never contain a value.
//
// Threads: like PortableCache, usable from any task on any thread. The external form takes
// no lock of its own: concurrent calls reach the store concurrently, in any order.
// The typed cache object must outlive the awaitables of its operations.
// Cancellation: cancelling the calling task cancels the store call; nothing else changes.

#include <chrono>
#include <concepts>
#include <expected>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "oriel/cache_store/cache_store.hpp"
#include "oriel/cache_store/key_text.hpp"
#include "oriel/portable_cache/portable_cache.hpp"

namespace oriel::cache_store {

using oriel::portable_cache::PortableCache;

// How long one store call may take before the cache gives up on it.
inline constexpr Duration kDefaultStoreCallTimeout = Duration::from_secs(5);

namespace detail {

struct External {
  std::shared_ptr<CacheStore> store;
  std::string ns;
  std::optional<Duration> ttl;
  Duration call_timeout;
};

// The store calls with their time limit and warning lines; they never throw except to
// pass on the calling task's own cancellation.
boost::asio::awaitable<std::optional<Bytes>> external_get(const External& ext, std::string key, KeyRef log_key);
boost::asio::awaitable<void> external_set(const External& ext, std::string key, KeyRef log_key, Bytes value);
boost::asio::awaitable<void> external_delete(const External& ext, std::string key, KeyRef log_key);
void warn_deserialise(const External& ext, KeyRef log_key, const nlohmann::json::exception& e);
void warn_serialise(const External& ext, KeyRef log_key, const nlohmann::json::exception& e);

// A record type whose namespace offers from_json_text(text, std::type_identity<T>) ->
// std::expected<T, std::string>: the external form reads its bytes with that instead of
// through a parsed tree.
template <class T>
concept HasStrictJsonText = requires(std::string_view text) {
  { from_json_text(text, std::type_identity<T>{}) } -> std::same_as<std::expected<T, std::string>>;
};

}  // namespace detail

// V is a shared pointer to the cached record (std::shared_ptr<const T>); T has the nlohmann
// adapters to_json(ordered_json&, const T&) and from_json(const json&, T&).
template <class K, class V>
class TypedCache {
 public:
  using Lookup = typename PortableCache<K, V>::Lookup;
  using Record = std::remove_const_t<typename V::element_type>;

  static TypedCache in_memory(PortableCache<K, V> cache) { return TypedCache(std::move(cache)); }
  // `ns` names this cache inside `store`; `ttl` goes with every write.
  static TypedCache external(std::shared_ptr<CacheStore> store, std::string ns, std::optional<Duration> ttl,
                             Duration call_timeout = kDefaultStoreCallTimeout) {
    return TypedCache(detail::External{std::move(store), std::move(ns), ttl, call_timeout});
  }

  bool is_external() const { return std::holds_alternative<detail::External>(form_); }
  // The in-memory cache, or null for the external form.
  const PortableCache<K, V>* memory() const { return std::get_if<PortableCache<K, V>>(&form_); }
  // The namespace of the external form ("" in memory).
  std::string_view external_namespace() const {
    auto* e = std::get_if<detail::External>(&form_);
    return e ? std::string_view(e->ns) : std::string_view();
  }
  std::optional<Duration> external_ttl() const {
    auto* e = std::get_if<detail::External>(&form_);
    return e ? e->ttl : std::nullopt;
  }

  // The value, or none. External: a new shared value decoded on every call. `key` must
  // stay alive until the awaitable completes.
  boost::asio::awaitable<std::optional<V>> get(Lookup key) const {
    if (auto* mem = memory()) co_return co_await mem->get(key);
    const auto& ext = std::get<detail::External>(form_);
    auto bytes = co_await detail::external_get(ext, key_text(key), key_ref(key));
    if (!bytes) co_return std::nullopt;
    if constexpr (detail::HasStrictJsonText<Record>) {
      // The record's own strict reader sees what a parsed tree cannot (a repeated key).
      auto read = from_json_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                 std::type_identity<Record>{});
      if (read) {
        V out = std::make_shared<Record>(std::move(*read));
        co_return out;
      }
      detail::warn_deserialise(ext, key_ref(key),
                               nlohmann::json::other_error::create(501, read.error(), static_cast<nlohmann::json*>(nullptr)));
      co_return std::nullopt;
    }
    try {
      auto j = nlohmann::json::parse(bytes->begin(), bytes->end());
      V out = std::make_shared<Record>(j.template get<Record>());
      co_return out;
    } catch (const nlohmann::json::exception& e) {
      detail::warn_deserialise(ext, key_ref(key), e);
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> insert(K key, V value) const {
    if (auto* mem = memory()) {
      co_await mem->insert(std::move(key), std::move(value));
      co_return;
    }
    const auto& ext = std::get<detail::External>(form_);
    Bytes bytes;
    bytes.reserve(128);
    bool encoded = false;
    try {
      nlohmann::ordered_json j = *value;
      auto text = j.dump();
      bytes.assign(text.begin(), text.end());
      encoded = true;
    } catch (const nlohmann::json::exception& e) {
      detail::warn_serialise(ext, key_ref(Traits::view(key)), e);
    }
    if (!encoded) co_return;
    co_await detail::external_set(ext, key_text(Traits::view(key)), key_ref(Traits::view(key)), std::move(bytes));
  }

  // Removes the key whatever its age (in memory), or deletes it from the store.
  boost::asio::awaitable<void> invalidate(Lookup key) const {
    if (auto* mem = memory()) {
      co_await mem->invalidate(key);
      co_return;
    }
    co_await detail::external_delete(std::get<detail::External>(form_), key_text(key), key_ref(key));
  }

 private:
  using Traits = oriel::portable_cache::CacheKeyTraits<K>;
  explicit TypedCache(PortableCache<K, V> c) : form_(std::move(c)) {}
  explicit TypedCache(detail::External e) : form_(std::move(e)) {}

  std::variant<PortableCache<K, V>, detail::External> form_;
};

}  // namespace oriel::cache_store
