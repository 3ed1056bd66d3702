#pragma once

// An in-process CacheStore: a map of (namespace, key) to bytes that honours the time limit
// of each write against the monotonic clock (virtual time under the manual-clock runtime).
// It records every call and can be told to fail, to throw or to stall, so that the tests
// of the caches built on a store can check what reaches it and what a bad store does.
// Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel/cache_store/cache_store.hpp"
#include "oriel_core/time.hpp"

namespace oriel::cache_store {

class MemoryCacheStore final : public CacheStore {
 public:
  enum class Fault {
    None,
    Fail,   // every call reports a CacheStoreError
    Throw,  // every call throws std::runtime_error
    Stall,  // every call waits (about a year) before it answers
  };
  struct Call {
    std::string op;  // "get", "set" or "delete"
    std::string ns;
    std::string key;
    std::optional<Duration> ttl;  // set only
    friend bool operator==(const Call&, const Call&) = default;
  };

  boost::asio::awaitable<std::expected<std::optional<Bytes>, CacheStoreError>> get(std::string ns,
                                                                                  std::string key) override;
  boost::asio::awaitable<std::expected<void, CacheStoreError>> set(std::string ns, std::string key, Bytes value,
                                                                   std::optional<Duration> ttl) override;
  boost::asio::awaitable<std::expected<void, CacheStoreError>> delete_entry(std::string ns, std::string key) override;

  void set_fault(Fault f);
  // Stores bytes directly (no call recorded, no time limit).
  void put_raw(const std::string& ns, const std::string& key, Bytes value);
  // The stored bytes, expired ones excluded.
  std::optional<Bytes> raw(const std::string& ns, const std::string& key) const;
  std::vector<Call> calls() const;
  std::size_t size() const;

 private:
  struct Stored {
    Bytes value;
    std::optional<oriel_core::time::Instant> expires_at;
  };
  // What the current fault makes of a call: an error to report, after waiting if stalled.
  boost::asio::awaitable<std::optional<CacheStoreError>> begin(Call call);

  mutable std::mutex m_;
  Fault fault_ = Fault::None;
  std::map<std::pair<std::string, std::string>, Stored> data_;
  std::vector<Call> calls_;
};

}  // namespace oriel::cache_store
