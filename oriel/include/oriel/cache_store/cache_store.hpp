#pragma once

// The interface of an optional external key-value store in which a few of the client's
// caches can live: JSON bytes by namespace and key, with an optional time limit on writes.
// The client contains no production implementation; an embedding program supplies one
// through the cache configuration. (MemoryCacheStore serves tests.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"

namespace oriel::cache_store {

using oriel_core::Duration;
using Bytes = std::vector<std::uint8_t>;

// A store failure; only its text is ever used.
class CacheStoreError : public oriel_core::Error {
 public:
  using oriel_core::Error::Error;
};

// Shared between tasks and threads: every operation may be called from any thread, many at
// once. Each takes its arguments by value and owns them; the returned awaitable may be
// resumed on any thread, and may be destroyed before it completes (the cache gives every
// call a time limit), which must leave the store consistent.
class CacheStore {
 public:
  virtual ~CacheStore() = default;

  // The bytes of the last `set` of (`ns`, `key`), or none when nothing is stored (deleted
  // or past its time limit).
  virtual boost::asio::awaitable<std::expected<std::optional<Bytes>, CacheStoreError>> get(std::string ns,
                                                                                          std::string key) = 0;
  // Stores `value`; `ttl` absent means no time limit is asked for.
  virtual boost::asio::awaitable<std::expected<void, CacheStoreError>> set(std::string ns, std::string key, Bytes value,
                                                                           std::optional<Duration> ttl) = 0;
  // Forgets (`ns`, `key`); deleting an absent key is not an error.
  virtual boost::asio::awaitable<std::expected<void, CacheStoreError>> delete_entry(std::string ns, std::string key) = 0;
};

}  // namespace oriel::cache_store
